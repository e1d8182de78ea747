#include "legacy_clean.hpp"

#include <ctime>
#include <limits>

#include <fmt/format.h>

#include "naming.hpp"
#include "std_out.hpp"
#include "sync_dir.hpp"
#include "tm_datastore/sqlite.hpp"
#include "tm_platform/file_identity.hpp"
#include "tm_platform/file_read.hpp"
#include "tm_platform/file_size.hpp"
#include "tm_platform/os_error.hpp"
#include "util.hpp"

namespace tm_sync {
namespace {

namespace fs = std::filesystem;
using tm_datastore::Connection;
using tm_datastore::SqliteError;

constexpr int kReadOnlyBusyMs = 5'000;
constexpr int kReadWriteBusyMs = 30'000;

// Path components as compared here: "." and empty ones (a trailing slash)
// carry no meaning.
std::vector<std::string> components(const fs::path& p) {
  std::vector<std::string> out;
  for (const auto& c : p) {
    std::string s = c.string();
    if (s.empty() || s == ".") continue;
    out.push_back(std::move(s));
  }
  return out;
}

std::string db_error(const fs::path& db, const SqliteError& e) { return fmt::format("{}: {}", db.string(), e.text()); }

std::uint64_t size_or_zero(const fs::path& p) { return tm_platform::file_size(p, false).value_or(0); }

std::expected<std::unique_ptr<Connection>, std::string> open_read_only(const fs::path& db) {
  auto conn = Connection::open(db.string(), tm_datastore::kOpenReadOnly);
  if (!conn) return std::unexpected(db_error(db, conn.error()));
  if (auto ok = (*conn)->busy_timeout(kReadOnlyBusyMs); !ok) return std::unexpected(db_error(db, ok.error()));
  return std::move(*conn);
}

// Free pages times page size, each below 1 taken as 0, capped at the
// largest unsigned 64-bit value.
std::expected<std::uint64_t, std::string> reclaimable_bytes(const fs::path& db) {
  auto conn = open_read_only(db);
  if (!conn) return std::unexpected(conn.error());
  auto free_pages = (*conn)->query_i64("PRAGMA freelist_count");
  if (!free_pages) return std::unexpected(db_error(db, free_pages.error()));
  auto page_size = (*conn)->query_i64("PRAGMA page_size");
  if (!page_size) return std::unexpected(db_error(db, page_size.error()));
  auto a = static_cast<unsigned __int128>(std::max<std::int64_t>(*free_pages, 0));
  auto b = static_cast<unsigned __int128>(std::max<std::int64_t>(*page_size, 0));
  unsigned __int128 product = a * b;
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  return product > kMax ? kMax : static_cast<std::uint64_t>(product);
}

// Runs one statement with an i64 bound at 1; the rows it changed.
std::expected<std::int64_t, SqliteError> run_with_id(Connection& conn, std::string_view sql, std::int64_t id) {
  auto stmt = conn.prepare(sql);
  if (!stmt) return std::unexpected(stmt.error());
  stmt->bind(1, id);
  if (auto ok = stmt->run(); !ok) return std::unexpected(ok.error());
  return conn.changes();
}

// The deletions and the marker, inside the open transaction.
std::expected<void, SqliteError> delete_buckets(Connection& conn, const std::vector<std::string>& names,
                                                PruneOutcome& outcome) {
  for (const auto& name : names) {
    std::optional<std::int64_t> id;
    {
      auto find = conn.prepare("SELECT id FROM buckets WHERE name = ?1");
      if (!find) return std::unexpected(find.error());
      find->bind(1, std::string_view(name));
      auto row = find->step();
      if (!row) return std::unexpected(row.error());
      if (!*row) continue;  // removed already
      auto value = find->column_i64(0);
      if (!value) return std::unexpected(SqliteError{0, 0, value.error()});
      id = *value;
    }
    auto events = run_with_id(conn, "DELETE FROM events WHERE bucketrow = ?1", *id);
    if (!events) return std::unexpected(events.error());
    outcome.events_deleted += static_cast<std::uint64_t>(*events);
    auto bucket = run_with_id(conn, "DELETE FROM buckets WHERE id = ?1", *id);
    if (!bucket) return std::unexpected(bucket.error());
    ++outcome.buckets_deleted;
  }
  if (outcome.buckets_deleted == 0) return {};
  auto mark = conn.prepare("INSERT OR REPLACE INTO key_value(key, value, last_modified) VALUES (?1, '1', ?2)");
  if (!mark) return std::unexpected(mark.error());
  mark->bind(1, kVacuumMarkerKey);
  mark->bind(2, static_cast<std::int64_t>(std::time(nullptr)));
  return mark->run();
}

std::expected<void, SqliteError> remove_marker(Connection& conn) {
  auto stmt = conn.prepare("DELETE FROM key_value WHERE key = ?1");
  if (!stmt) return std::unexpected(stmt.error());
  stmt->bind(1, kVacuumMarkerKey);
  return stmt->run();
}

// One own staging database looked at; a candidate, none, or the skip text.
std::expected<std::optional<StagingCandidate>, std::string> inspect(const fs::path& sync_dir,
                                                                    const SyncDirEntry& entry) {
  const fs::path& db = *entry.db;
  if (auto ok = check_staging_path(sync_dir, db); !ok) return std::unexpected(ok.error());
  auto summary = summarize_db(db);
  if (!summary) return std::unexpected(summary.error());
  auto pending = vacuum_pending(db);
  if (!pending) return std::unexpected(pending.error());
  auto reclaimable = reclaimable_bytes(db);
  if (!reclaimable) return std::unexpected(reclaimable.error());
  StagingCandidate c{db, {}, entry.size.value_or(0), *reclaimable, *pending};
  for (const auto& bucket : summary->buckets) {
    if (is_synced_bucket(bucket.first)) c.buckets.push_back(bucket);
  }
  if (c.buckets.empty() && !c.vacuum_pending) return std::optional<StagingCandidate>{};
  return std::optional<StagingCandidate>{std::move(c)};
}

}  // namespace

std::vector<std::string> cleanup_names(const std::vector<std::pair<std::string, std::int64_t>>& entries) {
  std::vector<std::string> names;
  names.reserve(entries.size());
  for (const auto& e : entries) names.push_back(e.first);
  return names;
}

std::expected<void, std::string> check_staging_path(const fs::path& sync_dir, const fs::path& db) {
  auto dir_parts = components(sync_dir);
  auto db_parts = components(db);
  bool inside = db_parts.size() >= dir_parts.size() && std::equal(dir_parts.begin(), dir_parts.end(), db_parts.begin());
  if (!inside) return std::unexpected(fmt::format("{} is outside the sync dir {}", db.string(), sync_dir.string()));
  auto real_dir = tm_platform::real_path(sync_dir.string());
  if (!real_dir) {
    return std::unexpected(fmt::format("{}: {}", sync_dir.string(), tm_platform::os_error_text(real_dir.error())));
  }
  fs::path joined = *real_dir;
  for (std::size_t i = dir_parts.size(); i < db_parts.size(); ++i) joined /= db_parts[i];
  auto real_db = tm_platform::real_path(db.string());
  if (!real_db) return std::unexpected(fmt::format("{}: {}", db.string(), tm_platform::os_error_text(real_db.error())));
  if (components(joined) != components(*real_db)) {
    return std::unexpected(
        fmt::format("{} resolves to {} through a symlink; refusing to modify it", db.string(), *real_db));
  }
  return {};
}

std::expected<bool, std::string> vacuum_pending(const fs::path& db) {
  auto conn = open_read_only(db);
  if (!conn) return std::unexpected(conn.error());
  auto stmt = (*conn)->prepare("SELECT 1 FROM key_value WHERE key = ?1");
  if (!stmt) {
    if (stmt.error().text().find("no such table") != std::string::npos) return false;
    return std::unexpected(db_error(db, stmt.error()));
  }
  stmt->bind(1, kVacuumMarkerKey);
  auto row = stmt->step();
  if (!row) {
    if (row.error().text().find("no such table") != std::string::npos) return false;
    return std::unexpected(db_error(db, row.error()));
  }
  return *row;
}

std::expected<PruneOutcome, std::string> prune_staging_db(const fs::path& sync_dir, const fs::path& db,
                                                          const std::vector<std::string>& names) {
  for (const auto& name : names) {
    if (!is_synced_bucket(name)) return std::unexpected(fmt::format("refusing to prune first-hand bucket '{}'", name));
  }
  if (auto ok = check_staging_path(sync_dir, db); !ok) return std::unexpected(ok.error());
  // The file checked above; the one opened must be the same, so a link or
  // another file put in its place meanwhile is never written to.
  auto checked = tm_platform::file_identity(db, false);
  if (!checked) return std::unexpected(fmt::format("{}: {}", db.string(), tm_platform::os_error_text(checked.error())));

  PruneOutcome outcome;
  outcome.size_before = size_or_zero(db);
  auto opened = Connection::open(db.string(), tm_datastore::kOpenReadWrite | tm_datastore::kOpenNoFollow);
  if (!opened) return std::unexpected(db_error(db, opened.error()));
  Connection& conn = **opened;
  auto now_there = tm_platform::file_identity(db, false);
  if (!now_there || *now_there != *checked) {
    return std::unexpected(fmt::format("{} was replaced while it was being opened; refusing to modify it", db.string()));
  }
  if (auto ok = conn.busy_timeout(kReadWriteBusyMs); !ok) return std::unexpected(db_error(db, ok.error()));

  if (auto ok = conn.execute_batch("BEGIN DEFERRED"); !ok) return std::unexpected(db_error(db, ok.error()));
  if (auto ok = delete_buckets(conn, names, outcome); !ok) {
    (void)conn.execute_batch("ROLLBACK");
    return std::unexpected(db_error(db, ok.error()));
  }
  if (auto ok = conn.execute_batch("COMMIT"); !ok) {
    if (conn.in_transaction()) (void)conn.execute_batch("ROLLBACK");
    return std::unexpected(db_error(db, ok.error()));
  }

  bool compact = outcome.buckets_deleted > 0;
  if (!compact) {
    auto pending = vacuum_pending(db);
    if (!pending) return std::unexpected(pending.error());
    compact = *pending;
  }
  if (compact) {
    if (auto ok = conn.execute_batch("VACUUM"); !ok) {
      return std::unexpected(fmt::format(
          "{}: VACUUM failed ({}); deleted buckets stay deleted but the file will not shrink until it runs — re-run "
          "--clean-legacy (stop tm-sync first if it is busy)",
          db.string(), ok.error().text()));
    }
    if (auto ok = remove_marker(conn); !ok) return std::unexpected(db_error(db, ok.error()));
  }
  opened->reset();
  outcome.size_after = size_or_zero(db);
  return outcome;
}

std::expected<void, ToolError> clean_legacy(const tm_client::blocking::TmClient& client, bool dry_run) {
  auto info = client.get_info();
  if (!info) {
    return std::unexpected(ToolError::message(fmt::format(
        "--clean-legacy needs the local server to identify own staging dbs: {}", info.error().to_string())));
  }
  auto sync_dir = get_sync_dir();
  if (!sync_dir) return std::unexpected(ToolError::message(sync_dir.error()));
  auto say = [](const std::string& line) { return write_stdout(line + "\n"); };
  if (auto ok = write_stdout("\nLegacy cleanup\n"); !ok) return ok;
  auto entries = classify_sync_dir(*sync_dir, info->device_id);
  if (!entries) return std::unexpected(ToolError::passed_up(tm_platform::os_error_text(entries.error())));

  std::vector<StagingCandidate> candidates;
  std::vector<std::string> skipped;
  for (const auto& entry : *entries) {
    if (entry.role != EntryRole::OwnStaging || !entry.db) continue;
    auto looked = inspect(*sync_dir, entry);
    if (!looked) {
      skipped.push_back(looked.error());
    } else if (*looked) {
      candidates.push_back(std::move(**looked));
    }
  }
  for (const auto& text : skipped) {
    if (auto ok = say("  ! skipped: " + text); !ok) return ok;
  }
  auto incomplete = [&]() -> std::expected<void, ToolError> {
    if (skipped.empty()) return {};
    return std::unexpected(
        ToolError::message(fmt::format("cleanup incomplete: {} own staging db(s) skipped", skipped.size())));
  };
  if (candidates.empty()) {
    if (auto ok = say("  no other own staging db holds re-exported …-synced-from-… buckets"); !ok) return ok;
    return incomplete();
  }

  std::size_t bucket_total = 0;
  std::int64_t event_total = 0;
  for (const auto& c : candidates) {
    if (auto ok = say(fmt::format("  {} (own staging, {})", c.path.string(), human_size(c.size))); !ok) return ok;
    for (const auto& [name, events] : c.buckets) {
      if (auto ok = say(fmt::format("    {}  {} events", name, events)); !ok) return ok;
      event_total += events;
    }
    bucket_total += c.buckets.size();
    if (c.buckets.empty()) {
      auto line = fmt::format(
          "    no re-exported buckets left, but {} is reclaimable by VACUUM (an earlier run did not finish)",
          human_size(c.reclaimable));
      if (auto ok = say(line); !ok) return ok;
    }
  }
  if (auto ok = say(fmt::format("  {} re-exported buckets, {} events in {} db(s).", bucket_total, event_total,
                                candidates.size()));
      !ok) {
    return ok;
  }
  if (dry_run) {
    auto ok = say(
        "  dry run: nothing changed. Re-run without --dry-run to delete them. The deletion replicates to every device "
        "sharing this folder; those devices already ignore these buckets on pull.");
    if (!ok) return ok;
    return incomplete();
  }

  std::size_t failures = 0;
  for (const auto& c : candidates) {
    auto pruned = prune_staging_db(*sync_dir, c.path, cleanup_names(c.buckets));
    std::string line =
        pruned ? fmt::format("  pruned {} buckets ({} events) from {}: {} → {}", pruned->buckets_deleted,
                             pruned->events_deleted, c.path.string(), human_size(pruned->size_before),
                             human_size(pruned->size_after))
               : "  ! " + pruned.error();
    if (!pruned) ++failures;
    if (auto ok = say(line); !ok) return ok;
  }
  if (failures > 0) {
    return std::unexpected(ToolError::message(
        fmt::format("{} staging db(s) could not be pruned, {} skipped", failures, skipped.size())));
  }
  return incomplete();
}

}  // namespace tm_sync
