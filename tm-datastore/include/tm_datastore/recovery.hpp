// Free-standing operations on database files, used before any datastore
// worker opens them: the health check, a verified online backup, and the
// one-time merge of an older database's history into the current one. Each
// opens SQLite connections of its own and runs on the caller's thread; none
// keeps state between calls, so concurrent calls are safe as far as SQLite's
// own file locking goes. Errors are plain texts; success is not logged.
#pragma once

#include <compare>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "tm_datastore/sqlite.hpp"
#include "tm_models/time.hpp"

namespace tm_models {
struct Event;
}  // namespace tm_models

namespace tm_datastore {

// true: the file starts with the SQLite header and its quick check says "ok".
// false: it cannot be read, is shorter than 16 bytes or lacks the header.
// Error text: it has the header but SQLite cannot open it ("could not open
// {path}: {msg}"), the check cannot run ("quick_check failed on {path}: {msg}")
// or reports a problem ("quick_check on {path} reported: {first line}").
std::expected<bool, std::string> check_database_file(const std::filesystem::path& path);

// Copies the "main" database of `conn` (which may be read-only) into
// `destination`, which must not exist, with the online backup (128 pages per
// step, 10 ms pauses), quick-checks the copy and flushes it to disk.
// Errors: "Database recovery failed: {diagnostic}", or "Backup quick_check
// failed: {answer}" when the copy's check is not "ok" (the copy stays).
std::expected<void, std::string> backup_database(Connection& conn, const std::filesystem::path& destination);

// The result of recover_history.
struct RecoveryStats {
  std::uint64_t buckets_created = 0;
  std::uint64_t events_inserted = 0;
  std::uint64_t duplicates_skipped = 0;
  friend bool operator==(const RecoveryStats&, const RecoveryStats&) = default;
};

// The identity of an event copied between databases: its id takes no part.
struct DedupKey {
  std::int64_t duration_nanos = 0;
  tm_models::Instant timestamp;
  std::string data;  // compact JSON, keys in byte order
  friend bool operator==(const DedupKey&, const DedupKey&) = default;
  friend auto operator<=>(const DedupKey&, const DedupKey&) = default;
};

// The event's key; fails with "duration out of range" when the duration's
// nanoseconds do not fit 64 bits. Pure; thread-safe.
std::expected<DedupKey, std::string> dedup_key(const tm_models::Event& event);

// The key_value key that marks `source_id` as recovered: "windows_recovery:" + id.
std::string recovery_marker_key(std::string_view source_id);

// Merges the buckets and events of `source` (opened read-only, never written;
// read only through a private temporary copy) into `target` (must exist),
// once per `source_id`: when the target already holds that marker, returns
// zeros and changes nothing. Otherwise backs the target up to `backup` (must
// not exist), upgrades the target's schema, and in one IMMEDIATE transaction
// creates missing buckets, inserts the source events whose dedup_key the
// bucket lacks, and writes the marker. A source that cannot be inspected,
// whose "events"/"buckets" are not tables, or whose event rows cannot be read
// is logged at warn (target tm_datastore::recovery) and answered with zeros,
// no marker. Other failures: "Database recovery failed: {diagnostic}" (or the
// backup's own text) with the target's transaction rolled back.
std::expected<RecoveryStats, std::string> recover_history(const std::filesystem::path& target,
                                                          const std::filesystem::path& source,
                                                          const std::filesystem::path& backup,
                                                          std::string_view source_id);

// Switches on SQLite's defensive mode and trusted_schema=OFF, for a
// connection to a database that came from outside: its schema may then
// neither call functions with side effects nor be edited directly.
SqlResult<void> harden_foreign_connection(Connection& conn);

}  // namespace tm_datastore
