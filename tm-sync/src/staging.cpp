// Opening the own staging database (with the move of a legacy "test.db")
// and the peers' databases.
#include "staging.hpp"

#include <fmt/format.h>

#include "accessmethod.hpp"
#include "text_forms.hpp"
#include "tm_models/json.hpp"
#include "tm_platform/dir_entries.hpp"
#include "tm_platform/dir_ops.hpp"
#include "tm_platform/file_size.hpp"
#include "tm_platform/log.hpp"
#include "tm_platform/os_error.hpp"
#include "tm_platform/utf8.hpp"

namespace tm_sync {
namespace {

namespace fs = std::filesystem;
using tm_datastore::Datastore;
using tm_datastore::DatastoreError;

constexpr std::string_view kTarget = "tm_sync::sync";

// A lookup that fails counts as absent, so callers cannot tell a missing entry from one that could
// not be examined.
bool entry_present(const fs::path& p) { return tm_platform::entry_exists(p).value_or(false); }

std::string os_text(std::error_code ec) { return tm_platform::os_error_text(ec); }

// Renames a legacy file to its new name without ever replacing one. A source
// that vanished meanwhile was moved by a concurrent run: `vanished` is
// logged and the move counts as done.
std::expected<void, std::string> move_legacy(const fs::path& from, const fs::path& to,
                                             std::string_view vanished_format) {
  // The source is looked at only after the rename has failed. If it is still there, the failure is
  // real, for instance because the target exists; if it is gone, another run has moved it.
  auto ec = tm_platform::rename_no_replace(from, to);
  if (!ec) return {};
  if (entry_present(from)) return std::unexpected(os_text(ec));
  // The format is a parameter and therefore checked only at run time; it must have one
  // placeholder, for the source path.
  TM_INFO(kTarget, fmt::runtime(vanished_format), plain_path(from));
  return {};
}

std::expected<void, std::string> migrate_legacy(const fs::path& device_dir) {
  const fs::path legacy = device_dir / "test.db";
  const fs::path staging = device_dir / "sync.db";
  bool has_legacy = entry_present(legacy), has_staging = entry_present(staging);
  // With both databases present neither is touched, since choosing or merging could lose events. A
  // size that cannot be read counts as 0, and the second warning needs test.db to be strictly
  // larger: 8192 against 4096 bytes warns, equal sizes do not.
  if (has_legacy && has_staging) {
    auto legacy_size = tm_platform::file_size(legacy, true).value_or(0);
    auto staging_size = tm_platform::file_size(staging, true).value_or(0);
    TM_WARN(kTarget,
            "Both {} and {} exist; using sync.db and leaving test.db and its sidecars untouched for manual inspection",
            plain_path(staging), plain_path(legacy));
    if (legacy_size > staging_size) {
      TM_WARN(kTarget,
              "test.db is larger than sync.db ({} vs {} bytes); if sync.db is a placeholder, checkpoint and reconcile "
              "test.db manually before deleting it",
              legacy_size, staging_size);
    }
  } else if (has_legacy) {
    // The sidecars move before the database because a "-wal" file can hold committed changes that
    // are not yet in the main file. If a run stops between the renames, test.db is still there
    // without sync.db, so the next run comes back here and finishes. With the database moved
    // first, the next run would see sync.db and leave the sidecars behind.
    for (const char* suffix : {"-wal", "-shm"}) {
      fs::path from = device_dir / (std::string("test.db") + suffix);
      fs::path to = device_dir / (std::string("sync.db") + suffix);
      // A missing sidecar is normal, and one already present under the new name is kept; either
      // way the loop goes on to the next suffix.
      if (!entry_present(from) || entry_present(to)) continue;
      if (auto r = move_legacy(from, to, "Legacy sidecar {} was already moved by a concurrent run"); !r) return r;
    }
    // The rename refuses to replace, so a sync.db created since the check above is not
    // overwritten. In that case test.db remains and the call returns the error.
    auto ec = tm_platform::rename_no_replace(legacy, staging);
    if (!ec) {
      TM_INFO(kTarget, "Renamed legacy staging database {} to {}", plain_path(legacy), plain_path(staging));
    } else if (entry_present(legacy)) {
      return std::unexpected(os_text(ec));
    } else {
      TM_INFO(kTarget, "Legacy staging database {} was already renamed by a concurrent run", plain_path(legacy));
    }
  } else if (has_staging) {
    // A sidecar without its own database is only reported: attaching it to sync.db would pair a
    // log with a database it was not written for.
    for (const char* suffix : {"-wal", "-shm"}) {
      fs::path orphan = device_dir / (std::string("test.db") + suffix);
      if (entry_present(orphan)) {
        TM_WARN(kTarget, "Found orphaned {} while {} exists; leaving it untouched for manual inspection",
                plain_path(orphan), plain_path(staging));
      }
    }
  }
  return {};
}

}  // namespace

// The id becomes one path component, so separators and dots are refused: "a/b" and ".." both fail.
// The length counts bytes; 64 pass and 65 do not.
bool is_plain_device_id(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  for (char c : id) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

std::expected<Datastore, std::string> open_staging_db(const fs::path& path, const std::string& device_id) {
  // This comes before any folder is made, because joining an id that is an absolute path would
  // replace `path` altogether.
  if (!is_plain_device_id(device_id)) {
    return std::unexpected(fmt::format(
        "Refusing device_id {} as the name of a staging folder: it must be 1 to 64 ASCII letters, digits, '-' or '_'",
        tm_models::debug_quoted(tm_platform::utf8_lossy(device_id))));
  }
  if (auto ec = tm_platform::make_dirs(path)) return std::unexpected(os_text(ec));
  const fs::path device_dir = path / device_id;
  if (auto ec = tm_platform::make_dirs(device_dir)) return std::unexpected(os_text(ec));
  // The migration has to come before the open: a sync.db created first would make the legacy file
  // look like a leftover and its events would not be carried over.
  if (auto r = migrate_legacy(device_dir); !r) return std::unexpected(r.error());
  const fs::path staging = device_dir / "sync.db";
  if (!entry_present(staging)) TM_INFO(kTarget, "Creating new database file: {}", plain_path(staging));
  if (!tm_platform::is_valid_utf8(staging.native()))
    return std::unexpected(fmt::format("Sync database path is not valid UTF-8: {}", plain_path(staging)));
  auto ds = new_without_import(staging.native());
  // The worker opens the file on its own thread: wait for it, so that a file
  // that cannot be opened ends the pass here, before anything is pulled.
  if (auto ready = ds.force_commit(); !ready) {
    return std::unexpected(
        fmt::format("Failed to open staging database {}: {}", plain_path(staging), ready.error().diagnostic()));
  }
  return ds;
}

std::expected<PeerOpen, std::string> open_peer_db(const fs::path& path) {
  if (!tm_platform::is_valid_utf8(path.native()))
    return std::unexpected(fmt::format("Sync database path is not valid UTF-8: {}", plain_path(path)));
  auto ds = Datastore::open_readonly_checked(path.native());
  if (ds) return PeerOpen{std::move(*ds)};
  // An unsupported schema version is returned as a value and not as an error, so that the caller
  // can tell a peer to skip from a database that failed to open.
  if (ds.error().kind == DatastoreError::Kind::OldDbVersion) {
    TM_WARN(kTarget, "Skipping peer db {}: {}", plain_path(path), ds.error().text);
    return PeerOpen{PeerIncompatible{ds.error().text}};
  }
  return std::unexpected(fmt::format("Failed to open remote db {}: {}", plain_path(path), ds.error().diagnostic()));
}

}  // namespace tm_sync
