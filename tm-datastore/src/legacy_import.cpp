// Reading the older server's buckets and events and storing them here.
#include "legacy_import.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <cmath>
#include <set>

#include <fmt/format.h>

#include "tm_datastore/recovery.hpp"
#include "time_encoding.hpp"
#include "worker.hpp"
#include "tm_models/json.hpp"
#include "tm_models/timestamp.hpp"
#include "tm_platform/dir_ops.hpp"
#include "tm_platform/known_folders.hpp"
#include "tm_platform/log.hpp"
#include "tm_platform/utf8.hpp"

namespace tm_datastore {

using tm_models::Event;
using Kind = LegacyImportError::Kind;

namespace {

// Messages about whether to import, and how it ended, go to this target; kTarget takes those of
// the import itself.
constexpr const char* kDecisionTarget = "tm_datastore::datastore";
constexpr const char* kTarget = "tm_datastore::legacy_import::import";
constexpr std::size_t kDataPrefixBytes = 64;

LegacyImportError fail(Kind kind, std::string text) { return LegacyImportError{kind, std::move(text)}; }

// A data text for a log line: its length and an escaped prefix, never the
// whole of what may be a long private text.
std::string data_excerpt(std::string_view text) {
  // The cut must not split a UTF-8 character, so the loop below steps back while the first byte
  // left out is a continuation byte. If a two-byte character sits at offsets 63 and 64, n goes
  // from 64 to 63 and the whole character is left out. A text of 64 bytes or fewer is shown in
  // full, without the dots.
  std::size_t n = std::min(text.size(), kDataPrefixBytes);
  while (n > 0 && n < text.size() && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
  return fmt::format("{}{} ({} bytes)", tm_models::debug_quoted(text.substr(0, n)), n < text.size() ? "..." : "",
                     text.size());
}

// Seconds as signed nanoseconds, halves away from zero; nullopt for a value
// that is not finite or whose magnitude exceeds 2^63 (2^63 itself saturates).
std::optional<std::int64_t> duration_nanos(double secs) {
  // For example 1.5 becomes 1500000000. NaN, infinity and a product that overflows to infinity
  // pass through round() unchanged and are caught by the isfinite test.
  double ns = std::round(secs * 1e9);
  constexpr double kLimit = 9223372036854775808.0;  // 2^63
  if (!std::isfinite(ns) || std::fabs(ns) > kLimit) return std::nullopt;
  // 2^63 is exact as a double but one more than INT64_MAX, and casting an out-of-range double is
  // undefined behaviour, so both ends are settled before the cast.
  if (ns >= kLimit) return INT64_MAX;
  if (ns <= -kLimit) return INT64_MIN;
  return static_cast<std::int64_t>(ns);
}

// A bucket with its numeric key in the older database. Events there refer to that key, while this
// store finds the bucket by its text id.
struct LegacyBucket {
  std::int64_t key = 0;
  tm_models::Bucket bucket;
};

// Reads the whole bucket list before anything is written. Unlike an event, a bucket row that
// cannot be read is not skipped: it fails the import, since its events would have nowhere to go.
std::expected<std::vector<LegacyBucket>, LegacyImportError> read_buckets(Connection& legacy) {
  auto s = legacy.prepare("SELECT key, id, type, client, hostname, created FROM bucketmodel");
  if (!s) return std::unexpected(fail(Kind::SQLPrepareError, s.error().text()));
  std::vector<LegacyBucket> out;
  for (;;) {
    auto row = s->step();
    if (!row)
      return std::unexpected(
          fail(Kind::SQLMapError, "Failed to query get_legacy_buckets SQL statement: " + row.error().diagnostic()));
    if (!*row) break;
    LegacyBucket b;
    auto key = s->column_i64(0);
    if (!key) return std::unexpected(fail(Kind::SQLMapError, key.error()));
    b.key = *key;
    // The order must match columns 1 to 4 of the SELECT, because the loop pairs fields[i] with
    // column i + 1.
    std::string* fields[] = {&b.bucket.id, &b.bucket._type, &b.bucket.client, &b.bucket.hostname};
    for (int i = 0; i < 4; ++i) {
      auto t = s->column_text(i + 1);
      if (!t) return std::unexpected(fail(Kind::SQLMapError, t.error()));
      *fields[i] = std::move(*t);
    }
    // A NULL creation time leaves the field as it is in a new Bucket, and create_bucket then
    // applies its own default.
    if (!s->is_null(5)) {
      auto t = s->column_text_view(5);
      if (!t) return std::unexpected(fail(Kind::SQLMapError, t.error()));
      auto created = parse_created(*t);
      // A bucket is not invented a creation time it never had.
      if (!created)
        return std::unexpected(fail(Kind::SQLMapError, "Invalid bucket creation time " + tm_models::debug_quoted(*t)));
      b.bucket.created = *created;
    }
    // The query reads no data column for buckets, so each one starts with an empty object.
    b.bucket.data = tm_models::Json::object();
    out.push_back(std::move(b));
  }
  return out;
}

// The bucket's events that map, newest first; the rest are logged and skipped.
std::expected<std::vector<Event>, LegacyImportError> read_events(Connection& legacy, std::int64_t key) {
  auto s = legacy.prepare(
      "\nSELECT timestamp, duration, datastr FROM eventmodel\nWHERE bucket_id = ?1\nORDER BY timestamp DESC\n;");
  if (!s) return std::unexpected(fail(Kind::SQLPrepareError, s.error().text()));
  s->bind(1, key);
  std::vector<Event> out;
  for (;;) {
    auto row = s->step();
    if (!row)
      return std::unexpected(
          fail(Kind::SQLMapError, "Failed to query get_legacy_events SQL statement: " + row.error().diagnostic()));
    if (!*row) break;
    // The timestamp is taken as an owned copy because it is edited below; the data text is only
    // viewed, and is used up before the next step moves the statement on.
    auto ts = s->column_text(0);
    auto data = s->column_text_view(2);
    if (!ts || !data) {
      TM_WARN(kTarget, "Corrupt event in bucket {}: {}", key, !ts ? ts.error() : data.error());
      continue;
    }
    // A stored "2024-01-02 03:04:05+00:00" has a space between date and time; it becomes
    // "2024-01-02T03:04:05+00:00" for the strict parser.
    for (char& c : *ts)
      if (c == ' ') c = 'T';
    auto when = tm_models::parse_rfc3339_strict(*ts);
    if (!when) {
      TM_WARN(kTarget, "Timestamp string {}: {}", *ts, tm_models::timestamp_error_text(when.error()));
      continue;
    }
    // An unreadable column and a number outside the nanosecond range both leave ns empty, so one
    // test skips either; secs then tells which of the two to log.
    auto secs = s->column_f64(1);
    std::optional<std::int64_t> ns = secs ? duration_nanos(*secs) : std::nullopt;
    if (!ns) {
      if (secs)
        TM_WARN(kTarget, "Skipping event with invalid duration {} in bucket {}", *secs, key);
      else
        TM_WARN(kTarget, "Skipping event with invalid duration {} in bucket {}", secs.error(), key);
      continue;
    }
    // Valid JSON is not enough: event data must be an object, so a text such as [1] is skipped as
    // well.
    auto parsed = tm_models::parse_json(*data);
    if (!parsed || !parsed->is_object()) {
      std::string why = parsed ? "invalid type: " + tm_models::unexpected_text(*parsed) + ", expected a map"
                               : parsed.error().to_string();
      TM_WARN(kTarget, "Unable to parse JSON data in event from bucket {}\n{}\n{}", key, why, data_excerpt(*data));
      continue;
    }
    Event e;
    e.timestamp = *when;
    e.duration = tm_models::Span::from_nanos(*ns);
    e.data = std::move(*parsed);
    out.push_back(std::move(e));
  }
  return out;
}

// Adds to an existing bucket only the events it does not hold yet. It finds the time range the
// incoming events cover, reads the stored events of that range, and compares the two by dedup_key.
// The bucket's own metadata is not overwritten with the legacy values.
std::expected<void, LegacyImportError> merge_into_existing(DatastoreInstance& inst, Connection& conn,
                                                           const std::string& id, std::vector<Event> events) {
  std::size_t listed = events.size();
  std::vector<Event> kept;
  if (!events.empty()) {
    // Ends count towards both bounds: an event of negative duration ends
    // before it starts, and the window must still reach its stored row.
    tm_models::Instant earliest = events.front().timestamp, latest = earliest;
    for (const auto& e : events) {
      tm_models::Instant end = e.calculate_endtime();
      earliest = std::min({earliest, e.timestamp, end});
      latest = std::max({latest, e.timestamp, end});
    }
    // Raw mode matters here: clipping to the window could change a stored event's times and so its
    // key, and the same event would then be stored twice.
    auto stored = inst.get_events(conn, id, earliest, latest, std::nullopt, EventReadMode::Raw);
    if (!stored)
      return std::unexpected(fail(Kind::SQLMapError, fmt::format("Failed to fetch existing events for dedup in '{}': {}",
                                                                 id, stored.error().diagnostic())));
    std::set<DedupKey> present;
    for (const auto& e : *stored)
      if (auto k = dedup_key(e)) present.insert(std::move(*k));
    for (auto& e : events) {
      auto k = dedup_key(e);
      // An event for which no key can be made cannot be compared, so it is kept rather than lost.
      if (!k || !present.contains(*k)) kept.push_back(std::move(e));
    }
    if (!kept.empty()) {
      // kept is passed as a copy because its size is still needed for the log line below.
      if (auto r = inst.insert_events(conn, id, kept); !r)
        return std::unexpected(fail(
            Kind::Import, fmt::format("Failed to merge legacy events into bucket '{}': {}", id, r.error().diagnostic())));
    }
  }
  TM_INFO(kTarget, "Bucket '{}' already existed; merged {} new event(s), skipped {} already-present event(s)", id,
          kept.size(), listed - kept.size());
  return {};
}

}  // namespace

// The names are indexed by the enum's value, so they must stay in the order of Kind.
std::string LegacyImportError::diagnostic() const {
  static const char* const kNames[] = {"SQLPrepareError", "SQLMapError", "Import"};
  return fmt::format("{}({})", kNames[static_cast<int>(kind)], tm_models::debug_quoted(text));
}

std::optional<std::filesystem::path> default_legacy_db_path() {
  auto base = tm_platform::local_data_dir();
  if (!base) return std::nullopt;
  return *base / "timora" / "timora" / "tm-server" / "peewee-sqlite.v2.db";
}

// Checks for the file, opens it, reads all its buckets, then handles them one at a time: read the
// events, create the bucket, and insert or merge. An error leaves the buckets already handled in
// the open transaction, so the caller must roll back.
std::expected<bool, LegacyImportError> import_legacy_database(DatastoreInstance& inst, Connection& conn,
                                                              const std::optional<std::string>& path) {
  std::filesystem::path file;
  if (path) {
    file = *path;
  } else {
    auto d = default_legacy_db_path();
    if (!d) return std::unexpected(fail(Kind::Import, "Unable to read user data dir"));
    file = *d;
  }
  std::string shown = tm_platform::utf8_lossy(file.native());
  TM_INFO(kTarget, "Checking for legacy (tm-server-classic) database at {}", shown);
  // A check that itself fails is treated like a missing file: the import is skipped without an
  // error.
  auto there = tm_platform::entry_exists(file);
  if (!there || !*there) {
    TM_INFO(kTarget, "No legacy database found at {}, skipping import", shown);
    return false;
  }
  TM_INFO(kTarget, "Found legacy database at {}, importing", shown);
  // Only read: read-only, never created (a file gone by now is an error, not
  // an empty import), and the name is a path, not a URI.
  auto legacy = Connection::open(file.native(), SQLITE_OPEN_READONLY);
  // Hardening comes before the first query on the foreign file. Its failure is folded into the
  // open result, so both end in the same error below.
  if (legacy) {
    if (auto r = harden_foreign_connection(**legacy); !r) legacy = std::unexpected(r.error());
  }
  if (!legacy)
    return std::unexpected(
        fail(Kind::Import, fmt::format("Unable to open legacy db file at {}: {}", shown, legacy.error().text())));

  auto buckets = read_buckets(**legacy);
  if (!buckets) return std::unexpected(buckets.error());
  TM_INFO(kTarget, "Legacy database has {} bucket(s) to import", buckets->size());
  for (auto& lb : *buckets) {
    // The events are read before the bucket is created, so a failed read writes nothing for this
    // bucket.
    auto events = read_events(**legacy, lb.key);
    if (!events) return std::unexpected(events.error());
    const std::string id = lb.bucket.id;
    // Creation doubles as the test for an existing bucket. Success leads to a plain insert,
    // BucketAlreadyExists to a merge, and any other error ends the import.
    auto created = inst.create_bucket(conn, lb.bucket);
    if (created) {
      TM_INFO(kTarget, "Imported legacy bucket '{}' ({} events)", id, events->size());
      if (events->empty()) continue;
      if (auto r = inst.insert_events(conn, id, std::move(*events)); !r)
        return std::unexpected(
            fail(Kind::Import, fmt::format("Failed to insert events to bucket '{}': {}", id, r.error().diagnostic())));
    } else if (created.error().kind == DatastoreError::Kind::BucketAlreadyExists) {
      if (auto r = merge_into_existing(inst, conn, id, std::move(*events)); !r) return std::unexpected(r.error());
    } else {
      return std::unexpected(
          fail(Kind::Import, fmt::format("Failed to create bucket '{}': {}", id, created.error().diagnostic())));
    }
  }
  return true;
}

DatastoreInstance::LegacyImportOutcome DatastoreInstance::ensure_legacy_import(
    Connection& conn, const std::optional<std::string>& legacy_path, bool force, std::string& failure) {
  if (!force && !first_init_) {
    TM_INFO(kDecisionTarget,
            "Datastore was already initialized, skipping legacy import (use `tm-server --import-legacy` to run it "
            "explicitly)");
    return LegacyImportOutcome::NotImported;
  }
  // Cleared before the attempt, so a failed import or a missing file uses up the mark too; a later
  // call without force then returns NotImported.
  first_init_ = false;
  auto r = import_legacy_database(*this, conn, legacy_path);
  if (!r) {
    TM_WARN(kDecisionTarget, "Failed to import legacy database: {}", r.error().diagnostic());
    // The caller gets the plain text, while the log line above also names the kind of error.
    failure = r.error().text;
    return LegacyImportOutcome::Failed;
  }
  if (!*r) return LegacyImportOutcome::NotImported;
  TM_INFO(kDecisionTarget, "Successfully imported legacy database");
  // A failed reload is only logged: the rows are already written, so the outcome stays Imported
  // and the map keeps its earlier content.
  if (auto reload = get_stored_buckets(conn); !reload)
    TM_WARN(kDecisionTarget, "Failed to reload buckets after the legacy import: {}", reload.error().diagnostic());
  return LegacyImportOutcome::Imported;
}

}  // namespace tm_datastore
