// The Datastore handle: the sending end of the request channel of one worker
// thread, which owns the SQLite connection (see worker.hpp for what it does
// per request). Copies share the worker; every operation blocks its caller
// until the worker answers, except the *_later ones, which hand the answer
// to a callback. Thread-safe: any number of threads may call any
// operation on one handle or its copies at once. The worker ends after
// close() or when the last copy is dropped; dropping the last copy waits for
// it to end (its last commit, its connection closed).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tm_datastore/clock.hpp"
#include "tm_datastore/command.hpp"
#include "tm_datastore/error.hpp"
#include "tm_models/bucket.hpp"
#include "tm_models/event.hpp"

namespace tm_datastore {

// How the worker opens its connection.
enum class DatastoreMethod {
  Memory,             // private ":memory:" database, read-write, migrations allowed
  File,               // the file, read-write, created when missing, migrations allowed
  ReadOnlyImmutable,  // the file through a "mode=ro&immutable=1" URI, no migrations
  Reader,             // the file read-only, one read transaction per request
};

// How a datastore opens: the legacy import, and how long the worker's
// connection waits for another connection's lock before a statement fails.
struct LegacyImportOptions {
  std::optional<std::string> legacy_dbpath;
  bool import = false;
  bool force = false;
  std::chrono::milliseconds busy_timeout = std::chrono::seconds(5);
  // The caller guarantees that no other connection writes the file while
  // this writer is open (tm-server holds a lock for that). Only then may the
  // writer and the readers opened through it (open_readers) bound their
  // window reads by the longest event duration each bucket has, which this
  // writer tracks in memory; otherwise a window read walks every event
  // before the window. An in-memory datastore always does.
  bool sole_writer = false;
};

class RequestChannel;
class DurationBounds;

// The most reader workers one reader handle has; each holds a connection and
// its bucket list, and more than this gains nothing on a desktop's cores.
inline constexpr unsigned kMaxReaderWorkers = 8;

// The reader workers for this machine: one per core, at least 1, at most
// kMaxReaderWorkers.
unsigned reader_pool_size();

// What a JSON export hands back: the staging file, positioned after the
// document, and the id of the only bucket exported, if there is one.
struct ExportResult {
  tm_platform::StagingFile file;
  std::optional<std::string> bucket_name;
};

// What an event list written into a file hands back: the file, positioned
// after the list, and the list's length in bytes.
struct EventListResult {
  tm_platform::StagingFile file;
  std::uint64_t size = 0;
};

// What store_events_later stored: the events as stored, with their ids, in
// order, and the spans that the events of the bucket they replaced had.
struct StoredEvents {
  std::vector<tm_models::Event> events;
  std::vector<StoredSpan> replaced;
};

// What delete_events_later found and deleted: how many (each id once) and
// the spans they had.
struct DeletedEvents {
  std::uint64_t count = 0;
  std::vector<StoredSpan> spans;
};

// The most events one request of store_events_later carries.
inline constexpr std::size_t kStoreChunk = 1000;
// The most ids one request of delete_events_later carries.
inline constexpr std::size_t kDeleteChunk = 2000;

class Datastore {
 public:
  // Starts a worker for `method` on `path` and returns at once; an open
  // failure shows only as channel errors on the requests. `clock` drives the
  // 15-second commit rule (default: the steady clock). Fatal ("failed to
  // spawn thread") when no thread can be started.
  static Datastore spawn_worker(DatastoreMethod method, std::string path, LegacyImportOptions options,
                                std::shared_ptr<const Clock> clock = nullptr);
  // `workers` (at least 1) workers for `method` on `path`, behind one handle:
  // each request goes to the next free one. Only for read-only methods.
  static Datastore spawn_workers(DatastoreMethod method, std::string path, unsigned workers);
  // The writer on a file (DatastoreMethod::File).
  static Datastore open(std::string path, LegacyImportOptions options = {}, std::shared_ptr<const Clock> clock = nullptr);
  static Datastore open_with_import_flag(std::string path, bool legacy_import);
  // A private in-memory datastore.
  static Datastore open_in_memory(std::shared_ptr<const Clock> clock = nullptr);
  // A reader for queries and exports: refuses a file not in WAL mode
  // (InternalError "Reader requires WAL mode, database is in
  // journal_mode={}"), then one not at version 6 (OldDbVersion); no worker is
  // started then. `workers` read-only workers (each request one read
  // transaction on one of them) serve the handle.
  static Result<Datastore> open_reader(std::string path, unsigned workers = 1);
  // Another device's database, read-only and immutable; refuses versions
  // outside 4..=6 (a user_version of 0 is inferred from the tables).
  static Result<Datastore> open_readonly_checked(std::string path);
  // Readers of this writer's file as open_reader(path, workers) opens them,
  // sharing the writer's bound on event durations when it is the sole writer
  // (LegacyImportOptions::sole_writer), so their window reads are bounded
  // too. Call once the writer has opened the file (after any answered
  // request). InternalError when this handle is no writer on a file.
  Result<Datastore> open_readers(unsigned workers = 1) const;

  // Sends one command and waits for the answer. Channel failures are
  // InternalError "Failed to send request, datastore worker is gone: SendError"
  // or "Failed to receive response, datastore worker died while handling
  // request: RecvError".
  Result<Response> request(Command command) const;
  // The same, calling `queued` once the command is in the worker's queue
  // (before the answer), or at once when it cannot be sent. The writer's
  // worker answers in queue order, so a caller that orders its writes under
  // a lock of its own may release that lock there.
  Result<Response> request(Command command, const std::function<void()>& queued) const;

  // Sends one command without waiting for it: `done` gets the answer (or a
  // channel failure, as request() gives it) once, on the worker's thread, or
  // on this thread when the command cannot be sent. `done` must be quick and
  // must not wait for this datastore (its worker would wait for itself).
  // `queued` as for request().
  void request_later(Command command, std::move_only_function<void(Result<Response>)> done,
                     const std::function<void()>& queued = {}) const;

  Result<tm_models::Bucket> get_bucket(const std::string& bucket_id) const;
  Result<BucketMap> get_buckets() const;
  // Committed when these two return.
  Result<void> create_bucket(const tm_models::Bucket& bucket) const;
  // A bucket of more than a few thousand events leaves the listing at once
  // (its id is free again) and its events are removed after, in chunks
  // (purge_retired_buckets_later).
  Result<void> delete_bucket(const std::string& bucket_id) const;
  // The events as stored, with their ids; may wait in the open transaction.
  Result<std::vector<tm_models::Event>> insert_events(const std::string& bucket_id,
                                                      const std::vector<tm_models::Event>& events) const;
  // The same without waiting: `done` gets the stored events as
  // request_later() hands over its answer; `queued` as for request().
  void insert_events_later(const std::string& bucket_id, std::vector<tm_models::Event> events,
                           std::move_only_function<void(Result<std::vector<tm_models::Event>>)> done,
                           const std::function<void()>& queued = {}) const;
  // The answer-later forms of the writes below: none waits; `done` gets the
  // answer once, as request_later() hands it over (on the worker's thread,
  // so it must be quick), and the writer's queue keeps their order.
  //
  // Stores the events as insert_events does. A list of more than
  // kStoreChunk events, all storable, goes in requests of that many, each
  // sent once the one before is answered, so writes queued meanwhile are
  // served in between; a failure stops at its chunk (those before stay
  // stored) and is what `done` gets. One of unstorable events goes whole, so
  // its InvalidEvent stores nothing.
  void store_events_later(const std::string& bucket_id, std::vector<tm_models::Event> events,
                          std::move_only_function<void(Result<StoredEvents>)> done) const;
  // Looks the ids up in the bucket and deletes the ones found (each once),
  // kDeleteChunk ids a request, each sent once the one before is answered.
  // NoSuchBucket; a failed lookup other than NoSuchEvent deletes nothing of
  // its chunk and stops there (chunks before stay deleted).
  void delete_events_later(const std::string& bucket_id, std::vector<std::int64_t> event_ids,
                           std::move_only_function<void(Result<DeletedEvents>)> done) const;
  // create_bucket; with `existing_only` an absent id is NoSuchBucket and
  // nothing is created. Answered once committed.
  void create_bucket_later(tm_models::Bucket bucket, bool existing_only,
                           std::move_only_function<void(Result<void>)> done) const;
  // delete_bucket: answered once the bucket is gone from the listing
  // (committed); the events of a large one are removed after, in chunks.
  void delete_bucket_later(const std::string& bucket_id, std::move_only_function<void(Result<void>)> done) const;
  void set_key_value_later(const std::string& key, std::string value,
                           std::move_only_function<void(Result<void>)> done) const;
  void delete_key_value_later(const std::string& key, std::move_only_function<void(Result<void>)> done) const;
  // Starts removing, chunk by chunk, the events that deleted buckets left
  // (a deletion cut short by a stop or a crash); returns at once. Failures
  // are logged and the rest is left for the next call.
  void purge_retired_buckets_later() const;

  // One entry per event, in order: as it would be stored, or nullopt when a
  // privacy rule drops it. Stores nothing.
  Result<std::vector<std::optional<tm_models::Event>>> preview_privacy_filter(
      const std::string& bucket_id, const std::vector<tm_models::Event>& events) const;
  // The resulting event: the extended last event or the new one, with its id.
  Result<tm_models::Event> heartbeat(const std::string& bucket_id, tm_models::Event heartbeat, double pulsetime) const;
  // The same, with `queued` called as request(command, queued) does.
  Result<tm_models::Event> heartbeat(const std::string& bucket_id, tm_models::Event heartbeat, double pulsetime,
                                     const std::function<void()>& queued) const;
  // The same without waiting: `done` gets the resulting event as
  // request_later() hands over its answer.
  void heartbeat_later(const std::string& bucket_id, tm_models::Event heartbeat, double pulsetime,
                       std::move_only_function<void(Result<tm_models::Event>)> done,
                       const std::function<void()>& queued = {}) const;
  Result<tm_models::Event> get_event(const std::string& bucket_id, std::int64_t event_id) const;
  // Events overlapping the window, newest first, clipped to it.
  Result<std::vector<tm_models::Event>> get_events(const std::string& bucket_id, std::optional<tm_models::Instant> start,
                                                   std::optional<tm_models::Instant> end,
                                                   std::optional<std::uint64_t> limit) const;
  // The same, as stored.
  Result<std::vector<tm_models::Event>> get_events_unclipped(const std::string& bucket_id,
                                                             std::optional<tm_models::Instant> start,
                                                             std::optional<tm_models::Instant> end,
                                                             std::optional<std::uint64_t> limit) const;
  // The get_events window (clipped, newest first, unreadable rows skipped
  // with a warning) with each data kept as its compact text, in blocks.
  Result<CompactEventBlocks> get_events_compact(const std::string& bucket_id,
                                                                  std::optional<tm_models::Instant> start,
                                                                  std::optional<tm_models::Instant> end) const;
  Result<std::int64_t> get_event_count(const std::string& bucket_id, std::optional<tm_models::Instant> start,
                                       std::optional<tm_models::Instant> end) const;
  Result<void> delete_events_by_id(const std::string& bucket_id, std::vector<std::int64_t> event_ids) const;
  // Returns after the worker has committed.
  Result<void> force_commit() const;
  Result<std::map<std::string, std::string>> get_key_values(const std::string& pattern) const;
  Result<std::string> get_key_value(const std::string& key) const;
  Result<void> set_key_value(const std::string& key, const std::string& value) const;
  Result<void> delete_key_value(const std::string& key) const;
  Result<void> reload_privacy_filters() const;
  // Writes the JSON export document of `bucket_id`, or of every bucket, into
  // `file` from its current position and hands the file back after the last
  // byte. NoSuchBucket; InternalError "Failed to write export: {}" or
  // "Failed to flush export: {}". On any failure the file is closed.
  Result<ExportResult> export_json(std::optional<std::string> bucket_id, tm_platform::StagingFile file) const;
  // Writes the bucket's events overlapping [start, end] as CSV (newest first,
  // clipped to the window, at most `limit` rows) into `file` and hands it
  // back after the last byte. NoSuchBucket; InternalError with the CSV
  // export's texts. On any failure the file is closed.
  // Writes get_events' answer as the JSON array "[e1,e2,...]" (each event in
  // its serialize_json form, so the bytes are those of the list built in
  // memory) into `file` from its current position, one event at a time, and
  // hands the file back after the last byte with the list's length.
  // NoSuchBucket; InternalError "Failed to write event list: {}". On any
  // failure the file is closed.
  Result<EventListResult> list_events_json(const std::string& bucket_id, std::optional<tm_models::Instant> start,
                                           std::optional<tm_models::Instant> end,
                                           std::optional<std::uint64_t> limit, tm_platform::StagingFile file) const;
  Result<tm_platform::StagingFile> export_csv(const std::string& bucket_id, std::optional<tm_models::Instant> start,
                                              std::optional<tm_models::Instant> end,
                                              std::optional<std::uint64_t> limit, tm_platform::StagingFile file) const;
  // Final commit and, for a writer, the WAL checkpoint; never fails towards
  // the caller (an error answer is logged at warn level). Ends every worker
  // of the handle.
  void close() const;

 private:
  explicit Datastore(std::shared_ptr<class SenderToken> sender, std::shared_ptr<DurationBounds> durations = nullptr,
                     std::optional<std::string> writer_path = std::nullopt)
      : sender_(std::move(sender)), durations_(std::move(durations)), writer_path_(std::move(writer_path)) {}
  static Result<Datastore> open_reader_with(std::string path, unsigned workers,
                                            std::shared_ptr<DurationBounds> durations);
  std::shared_ptr<class SenderToken> sender_;
  std::shared_ptr<DurationBounds> durations_;  // shared by the workers that read or write with them
  std::optional<std::string> writer_path_;      // the file, when this is a writer on one
};

}  // namespace tm_datastore
