// The worker-side store of one datastore: the bucket map with its signature,
// the schema version, and the bucket, event and heartbeat operations on the
// connection the caller owns. One thread only: nothing here locks but the
// duration bounds, which the workers of one file share. Every operation runs
// inside whatever transaction the caller keeps open.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "duration_bounds.hpp"
#include "tm_datastore/command.hpp"
#include "tm_datastore/error.hpp"
#include "tm_datastore/sqlite.hpp"
#include "tm_models/bucket.hpp"
#include "tm_models/event.hpp"

namespace tm_datastore {

// A cheap summary of the buckets table that changes whenever a bucket is
// created, deleted or renamed, or another connection commits anything: a
// bucket's bounds and data follow its events and updates, which leave the
// table's names alone.
struct BucketSignature {
  std::int64_t count = 0;
  std::int64_t max_id = 0;  // 0 when the table is empty
  std::string names;        // names in id order, joined by '\n'
  std::int64_t data_version = 0;  // the connection's PRAGMA data_version
  friend bool operator==(const BucketSignature&, const BucketSignature&) = default;
};

// How get_events treats the window and unreadable rows.
enum class EventReadMode {
  Clipped,    // clip to the window; skip unreadable rows with a warning
  Raw,        // as stored; skip unreadable rows with a warning
  RawStrict,  // as stored; an unreadable row is CorruptEvent, a failed step InternalError
};

// Per bucket id: absent, unknown (nullopt) or the known last event (with id).
using LastEventCache = std::unordered_map<std::string, std::optional<tm_models::Event>>;

class DatastoreInstance {
 public:
  // Reads the schema version; creates or upgrades the schema when
  // `allow_migration` (each step with its version write in one transaction),
  // or refuses a schema a read-only opening cannot use (Uninitialized,
  // OldDbVersion). Then loads the bucket map. The connection must not be in a
  // transaction. Step failures are InternalError "<step message>: <sqlite>".
  static Result<DatastoreInstance> migrate(Connection& conn, bool allow_migration);

  // ---- buckets ----
  // Reloads the bucket map and the signature; on failure both stay as they were.
  Result<void> get_stored_buckets(Connection& conn);
  // A copy of the cached bucket, or NoSuchBucket. Never touches the database.
  Result<tm_models::Bucket> get_bucket(std::string_view bucket_id) const;
  const BucketMap& buckets() const { return bucket_cache_; }
  // Widens the working copy's bounds by the event and stores it in the map
  // when they changed (the copy may be the map's own entry).
  void widen_bucket_metadata(tm_models::Bucket& bucket, const tm_models::Event& event);
  // Recomputes the working copy's bounds from the table and stores it.
  Result<void> refresh_bucket_bounds(Connection& conn, tm_models::Bucket& bucket);
  // Creates the bucket (created defaults to now) and then stores the events
  // it carries. BucketAlreadyExists when the id is taken; InvalidEvent (and
  // nothing written) when an event lies outside 1677-2262.
  Result<void> create_bucket(Connection& conn, tm_models::Bucket bucket);
  // Deletes the bucket's events, then its row, then its map entry, when it
  // holds at most `inline_limit` events; a larger bucket is retired instead:
  // its row is renamed out of the listing (its id is free again at once) and
  // leaves the map, and purge_retired_buckets() removes its events later.
  Result<void> delete_bucket(Connection& conn, std::string_view bucket_id,
                             std::size_t inline_limit = kDeleteWhole);
  static constexpr std::size_t kDeleteWhole = static_cast<std::size_t>(-1);  // never retire
  // Deletes at most `chunk` events of the oldest retired bucket, and its row
  // once none is left. False when no retired bucket was found.
  Result<bool> purge_retired_buckets(Connection& conn, std::size_t chunk);

  // ---- events ----
  // Stores the events in order and returns them with their ids. An id of
  // an event of this bucket replaces that row; an id that names an event of
  // another bucket is treated as absent (a new id is given; the other
  // bucket's event is untouched). Range check first: nothing is written
  // when any event is out of range. On a failure part-way the rows before it
  // stay in the open transaction. `effects`, when given, receives the number
  // of rows written (also on failure) and the bytes of their data texts.
  struct InsertEffects {
    std::size_t written = 0;
    std::uint64_t data_bytes = 0;
  };
  Result<std::vector<tm_models::Event>> insert_events(Connection& conn, std::string_view bucket_id,
                                                      std::vector<tm_models::Event> events,
                                                      InsertEffects* effects = nullptr);
  // Events overlapping or touching the closed window, latest start first
  // (then earlier end, then lower id). NoSuchBucket for an unknown bucket.
  Result<std::vector<tm_models::Event>> get_events(Connection& conn, std::string_view bucket_id,
                                                   std::optional<tm_models::Instant> start,
                                                   std::optional<tm_models::Instant> end,
                                                   std::optional<std::uint64_t> limit, EventReadMode mode);
  // The same in Clipped mode, each data kept as its compact text.
  Result<CompactEventBlocks> get_events_compact(Connection& conn, std::string_view bucket_id,
                                                                  std::optional<tm_models::Instant> start,
                                                                  std::optional<tm_models::Instant> end);
  Result<std::int64_t> get_event_count(Connection& conn, std::string_view bucket_id,
                                       std::optional<tm_models::Instant> start,
                                       std::optional<tm_models::Instant> end);
  // The event as stored; NoSuchEvent when this bucket has no such id.
  Result<tm_models::Event> get_event(Connection& conn, std::string_view bucket_id, std::int64_t event_id);
  // Deletes the listed ids of this bucket (unknown ids are no error), then
  // refreshes its bounds.
  Result<void> delete_events_by_id(Connection& conn, std::string_view bucket_id, const std::vector<std::int64_t>& ids);
  // Rewrites one stored event; InternalError when no row matched.
  Result<void> replace_last_event(Connection& conn, std::string_view bucket_id, std::int64_t event_id,
                                  const tm_models::Event& event);
  // Merges the heartbeat into the bucket's last event (from `cache`, else the
  // newest stored row) or stores it as a new event; returns the stored result
  // with its id. On any failure the bucket's cache entry is left absent.
  // `effects` as for insert_events (written is 0 after a merge).
  Result<tm_models::Event> heartbeat(Connection& conn, std::string_view bucket_id, tm_models::Event heartbeat,
                                     double pulsetime, LastEventCache& cache,
                                     InsertEffects* effects = nullptr);

  // The events table with the index a read of [qs, qe] of this bucket should
  // use under the schema version in force.
  std::string table_expression(const tm_models::Bucket& bucket, std::int64_t qs, std::int64_t qe,
                               bool limited) const;

  // ---- the longest event duration per bucket (window_bound.cpp) ----
  // The bounds this instance raises on every write and bounds its window
  // reads with; none (the default): every read is unbounded.
  void use_duration_bounds(std::shared_ptr<DurationBounds> bounds);
  // The lowest start an event of the bucket reaching into a window that
  // starts at `qs` can have: qs minus the bucket's longest duration. Computed
  // once per bucket from this connection's snapshot (one pass over the
  // bucket's index). Nullopt when the read must stay unbounded: no bounds,
  // no snapshot held yet, the bound unknown while another reader computes
  // it or failing to compute, or nothing to gain (qs - longest saturates).
  std::optional<std::int64_t> lowest_overlapping_start(Connection& conn, const tm_models::Bucket& bucket,
                                                       std::int64_t qs);

  // ---- maintenance ----
  // Gives the bucket a new id (its row id and events stay). NoSuchBucket
  // (old), BucketAlreadyExists (new, also when equal to old), InternalError.
  Result<void> rename_bucket(Connection& conn, const std::string& old_id, const std::string& new_id);
  // Sets `hostname` on every bucket whose host name is "unknown" or
  // "Unknown"; returns how many changed and reloads the map when any did.
  Result<std::int64_t> migrate_hostname(Connection& conn, const std::string& hostname);
  // Moves each "tm-watcher-android-test..." bucket to the id without "-test",
  // or, when that id exists, moves over its events that overlap no other
  // event and deletes it once empty. Returns the buckets renamed or merged
  // whole; reloads the map when there was any such bucket. A failure part-way
  // keeps what earlier steps changed in the open transaction.
  Result<std::int64_t> migrate_legacy_bucket_names(Connection& conn);

  // The legacy import when forced or when this opening created the schema
  // (clearing that mark), else an info line and NotImported. Imported reloads
  // the bucket map. Failed: the cause is logged and set in `failure` (its
  // text); roll the transaction back.
  enum class LegacyImportOutcome { Imported, NotImported, Failed };
  LegacyImportOutcome ensure_legacy_import(Connection& conn, const std::optional<std::string>& legacy_path,
                                           bool force, std::string& failure);

  std::int32_t user_version() const { return user_version_; }
  bool first_init() const { return first_init_; }
  void set_first_init(bool v) { first_init_ = v; }
  const BucketSignature& stored_signature() const { return stored_signature_; }

  // The get_events statement, each selected row handed to `take` with the
  // clip of the mode: `take` answers whether to go on reading; a row it
  // refuses (its reason) is unreadable. NoSuchBucket for an unknown id.
  using RowTaker = std::function<std::expected<bool, std::string>(
      const Statement&, std::optional<std::pair<std::int64_t, std::int64_t>>)>;
  Result<void> read_event_rows(Connection& conn, std::string_view bucket_id, std::optional<tm_models::Instant> start,
                               std::optional<tm_models::Instant> end, std::optional<std::uint64_t> limit,
                               EventReadMode mode, const RowTaker& take);

 private:
  // The events, the row and the map entry of one bucket, now.
  Result<void> delete_rows(Connection& conn, std::int64_t bid, const std::string& bucket_id);
  DatastoreInstance() = default;
  // The cached bucket itself (stable until it is erased), or NoSuchBucket.
  Result<tm_models::Bucket*> lookup(std::string_view bucket_id);
  // Before a statement stores or lengthens an event of the bucket lasting
  // [start, end] nanoseconds (window_bound.cpp).
  void raise_duration(std::int64_t bucketrow, std::int64_t start, std::int64_t end);
  // A bucket row just inserted / deleted.
  void bound_bucket_created(std::int64_t bucketrow);
  void bound_bucket_deleted(std::int64_t bucketrow);

  BucketMap bucket_cache_;
  BucketSignature stored_signature_;
  std::shared_ptr<DurationBounds> durations_;
  // The writer's handles by bucket row, so a heartbeat finds its bound
  // without the shared map's lock (null: the bucket was forgotten).
  std::unordered_map<std::int64_t, std::shared_ptr<BucketDurationBound>> raised_;
  std::int32_t user_version_ = 0;
  bool first_init_ = false;
};

// The rows of retired buckets (see delete_bucket) are named with this
// prefix and the bucket's row id; the condition holds for every other row.
inline constexpr const char* kLiveBucketCondition = "substr(buckets.name, 1, 19) <> (char(31) || 'tm-retired-bucket:')";

// Reads the signature (prepared afresh each call), in the transaction of
// the read it is compared for.
Result<BucketSignature> query_bucket_signature(Connection& conn);

}  // namespace tm_datastore
