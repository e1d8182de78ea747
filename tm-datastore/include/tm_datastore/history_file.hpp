// Operations on a database file that the server's start-up runs before any
// datastore worker opens it: a look at its history, a restore copy, and the
// mark that asks for the older server's import. Each opens connections of its
// own on the caller's thread and keeps nothing between calls.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tm_datastore {

// The key_value key of the legacy-import mark, and its pending value.
inline constexpr std::string_view kLegacyImportKey = "windows_python_recovery";
inline constexpr std::string_view kLegacyImportPending = "pending";

// The events of a database at a glance.
struct HistorySummary {
  std::optional<std::int64_t> newest_start;  // MAX(starttime); nullopt without events
  std::uint64_t event_count = 0;
};

// Opens `file` read-only (hardened against its schema), runs quick_check and
// reads the newest start and the count of its "events" table (a file without
// one is an empty history). A journal left by a writer that died is first
// rolled back by a brief read-write open. Errors: the SQLite diagnostic,
// "quick_check gave no answer", "quick_check reported: <answer>", "`events`
// is a <type>, not a table", "the event query returned no row" or "negative
// event count <n>".
std::expected<HistorySummary, std::string> inspect_history(const std::filesystem::path& file);

// Copies the database at `source` (opened read-only, hardened) to
// `destination` (must not exist) with backup_database. Errors: the SQLite
// diagnostic of the open, or backup_database's text.
std::expected<void, std::string> backup_database_file(const std::filesystem::path& source,
                                                      const std::filesystem::path& destination);

// Sets key_value kLegacyImportKey = kLegacyImportPending unless the key
// exists (the file is created when missing). Errors: the SQLite diagnostic.
std::expected<void, std::string> mark_legacy_import_pending(const std::filesystem::path& db);

// True when `db` (opened read-only, never created) holds the pending mark.
// Every failure answers false.
bool legacy_import_pending(const std::filesystem::path& db);

}  // namespace tm_datastore
