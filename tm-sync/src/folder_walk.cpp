// The walkers of the sync folder and the choice of one database per device.
#include "folder_walk.hpp"

#include <algorithm>
#include <map>

#include <fmt/format.h>

#include "text_forms.hpp"
#include "tm_models/json.hpp"
#include "tm_platform/dir_entries.hpp"
#include "tm_platform/file_read.hpp"
#include "tm_platform/file_size.hpp"
#include "tm_platform/log.hpp"
#include "tm_platform/os_error.hpp"
#include "tm_platform/utf8.hpp"

namespace tm_sync {
namespace {

namespace fs = std::filesystem;
using tm_platform::FileKind;

constexpr std::string_view kTarget = "tm_sync::util";

// A folder that a walk enters: a real folder (never a link), not hidden, and
// named in valid UTF-8.
bool is_walkable_folder(const tm_platform::DirEntry& e) {
  return e.kind == FileKind::Directory && !e.name.starts_with('.') && tm_platform::is_valid_utf8(e.name);
}

// A size that cannot be read counts as 0, which only lowers the file's rank and does not drop it.
std::uint64_t size_or_zero(const fs::path& p) { return tm_platform::file_size(p, false).value_or(0); }

// Whether the entry's own metadata can be read (a folder listed without
// search permission lists names it cannot look at); warns when not.
bool readable_entry(std::string_view walker, const fs::path& folder, const tm_platform::DirEntry& e) {
  auto kind = tm_platform::file_kind(folder / e.name, false);
  if (kind) return true;
  TM_WARN(kTarget, "{}: skipping unreadable entry in {}: {}", walker, quoted_path(folder),
          tm_platform::os_error_text(kind.error()));
  return false;
}

// The name of a path's last component when it is valid UTF-8.
std::optional<std::string> utf8_name(const fs::path& p) {
  std::string name = p.filename().native();
  if (name.empty() || name == "." || name == ".." || !tm_platform::is_valid_utf8(name)) return std::nullopt;
  return name;
}

bool path_less(const fs::path& a, const fs::path& b) { return a.compare(b) < 0; }

// The named database as a record, or the reason it cannot be pulled.
std::expected<RemoteDb, std::string> remote_from_db_path(const fs::path& dir, const fs::path& db_path) {
  // The kind is checked before the location, so a path that cannot be read is reported as such and
  // not as lying outside the sync folder.
  auto shown = plain_path(db_path);
  if (auto kind = tm_platform::file_kind(db_path, true); !kind) {
    return std::unexpected(
        fmt::format("Sync database {} cannot be read: {}", shown, tm_platform::os_error_text(kind.error())));
  } else if (*kind != FileKind::Regular) {
    return std::unexpected(fmt::format("Sync database {} is not a file", shown));
  }
  // Links are resolved on both sides, so what counts is where the file really lies, not the path
  // it was named by.
  auto real_db = tm_platform::resolve_real_path(db_path.native());
  auto real_dir = tm_platform::resolve_real_path(dir.native());
  fs::path rel;
  // `rel` stays empty when either path fails to resolve or the file lies outside the folder; its
  // depth is then 0, and the check below refuses it.
  if (real_db && real_dir && tm_platform::path_is_within(*real_db, *real_dir))
    rel = fs::path(*real_db).lexically_relative(*real_dir);
  // Counts path components: "dev1/sync.db" gives 2 and "host1/dev1/sync.db" gives 3, while a file
  // directly in the sync folder gives 1 and is refused. Passing this check also means that
  // `real_db` holds a value, which the code after it relies on.
  auto depth = std::distance(rel.begin(), rel.end());
  if (depth != 2 && depth != 3) {
    return std::unexpected(fmt::format(
        "Sync database {} is not inside the sync folder {} as {{device_id}}/*.db or {{hostname}}/{{device_id}}/*.db",
        shown, plain_path(dir)));
  }
  fs::path real(*real_db);
  auto device_id = utf8_name(real.parent_path());
  if (!device_id)
    return std::unexpected(fmt::format("Sync database {} lies in a folder whose name is not valid UTF-8", shown));
  RemoteDb db;
  // In the two-level layout this is the sync folder's own name: for /data/sync/dev1/sync.db the
  // hostname becomes "sync".
  db.hostname = utf8_name(real.parent_path().parent_path()).value_or("");
  db.device_id = std::move(*device_id);
  // The path stays as the caller gave it, while the names and the size come from the resolved
  // file.
  db.path = db_path;
  db.size = size_or_zero(real);
  return db;
}

}  // namespace

// Walks exactly two folder levels, host and then device, so a database directly in a host folder
// is not listed. Only a failure to list the sync folder itself is an error; an unreadable folder
// further down is logged and skipped. Several files of one device all stay in the result.
std::expected<std::vector<RemoteDb>, std::error_code> list_remote_dbs(const fs::path& sync_dir) {
  std::vector<RemoteDb> out;
  // A sync folder that cannot be looked at, such as one not created yet, gives an empty list and
  // no error.
  if (!tm_platform::file_kind(sync_dir, true)) return out;
  auto hosts = tm_platform::list_dir(sync_dir);
  if (!hosts) return std::unexpected(hosts.error());
  constexpr std::string_view kWalker = "list_remote_dbs";
  for (const auto& host : *hosts) {
    if (!is_walkable_folder(host) || !readable_entry(kWalker, sync_dir, host)) continue;
    fs::path host_dir = sync_dir / host.name;
    auto devices = tm_platform::list_dir(host_dir);
    if (!devices) {
      TM_WARN(kTarget, "list_remote_dbs: cannot read host dir {}: {}", quoted_path(host_dir),
              tm_platform::os_error_text(devices.error()));
      continue;
    }
    for (const auto& device : *devices) {
      if (!is_walkable_folder(device) || !readable_entry(kWalker, host_dir, device)) continue;
      fs::path device_dir = host_dir / device.name;
      auto files = tm_platform::list_dir(device_dir);
      if (!files) {
        TM_WARN(kTarget, "list_remote_dbs: cannot read device dir {}: {}", quoted_path(device_dir),
                tm_platform::os_error_text(files.error()));
        continue;
      }
      for (const auto& file : *files) {
        if (file.kind != FileKind::Regular || !has_db_extension(file.name)) continue;
        if (!readable_entry(kWalker, device_dir, file)) continue;
        fs::path p = device_dir / file.name;
        out.push_back({host.name, device.name, p, size_or_zero(p)});
      }
    }
  }
  return out;
}

// With `db_path` only that file is examined. Otherwise this looks one level down, at the database
// files directly inside each visible folder of `dir`, and lets select_one_per_device settle
// devices with several files. The folder holding the file supplies the device id.
std::expected<RemoteSelection, std::string> find_remotes(const fs::path& dir, std::string_view own_device_id,
                                                         const std::optional<fs::path>& db_path) {
  if (db_path) {
    auto db = remote_from_db_path(dir, *db_path);
    if (!db) return std::unexpected(db.error());
    // The own staging file is left out silently, as in the walk.
    if (db->device_id == own_device_id) return RemoteSelection{};
    return RemoteSelection{{std::move(*db)}, {}};
  }
  auto top = tm_platform::list_dir(dir);
  if (!top) return std::unexpected(tm_platform::os_error_text(top.error()));
  std::vector<fs::path> candidates;
  for (const auto& e : *top) {
    // Names that are not valid UTF-8 are walked here; only their device id is checked below.
    if (e.kind != FileKind::Directory || e.name.starts_with('.')) continue;
    if (!readable_entry("find_remotes", dir, e)) continue;
    fs::path folder = dir / e.name;
    auto files = tm_platform::list_dir(folder);
    if (!files) {
      TM_WARN(kTarget, "find_remotes: skipping unreadable host dir {}: {}", quoted_path(folder),
              tm_platform::os_error_text(files.error()));
      continue;
    }
    for (const auto& f : *files) {
      // Only files: a folder named "sync.db" is no database to open.
      if (f.kind != FileKind::Regular || !has_db_extension(f.name)) continue;
      if (!readable_entry("find_remotes", folder, f)) continue;
      candidates.push_back(folder / f.name);
    }
  }
  std::vector<RemoteDb> dbs;
  for (auto& p : candidates) {
    // The own id is searched in the whole path, not just in the device folder's name, so a match
    // in the file name also leaves the file out.
    if (tm_platform::utf8_lossy(p.native()).find(own_device_id) != std::string::npos) continue;
    auto device_id = utf8_name(p.parent_path());
    if (!device_id) continue;
    RemoteDb db;
    db.hostname = utf8_name(p.parent_path().parent_path()).value_or("");
    db.device_id = std::move(*device_id);
    db.size = size_or_zero(p);
    // Moved last, because the names and the size above are still read from `p`.
    db.path = std::move(p);
    dbs.push_back(std::move(db));
  }
  return select_one_per_device(std::move(dbs));
}

// Groups the files by device id, keeps the best of each group and lists the others as skipped with
// a reason. The records are moved from `dbs` through the groups into the result, so the order of
// steps below matters: an entry must not be read from its group once it has been moved out.
RemoteSelection select_one_per_device(std::vector<RemoteDb> dbs) {
  std::map<std::string, std::vector<RemoteDb>> groups;
  for (auto& db : dbs) groups[db.device_id].push_back(std::move(db));
  RemoteSelection out;
  for (auto& [device_id, group] : groups) {
    std::vector<DbCandidate> candidates;
    for (const auto& db : group) {
      candidates.push_back({db.path, db.size});
      // What a file holds decides only between files of one device.
      if (group.size() > 1) read_db_content(candidates.back());
    }
    // A group is created by adding its first file, so there is always a candidate and the fallback
    // 0 is not needed to cover an empty group.
    std::size_t best = choose_best_db(candidates).value_or(0);
    if (group.size() > 1) {
      std::vector<std::string> others;
      for (std::size_t i = 0; i < group.size(); ++i) {
        if (i == best) continue;
        others.push_back(tm_models::debug_quoted(
            fmt::format("{} ({} events, {} bytes)", plain_path(group[i].path), candidates[i].events, group[i].size)));
      }
      // Logged before the loop below, which moves the skipped entries out of the group.
      TM_WARN(kTarget, "device_id {} appears under {} folders; using {} ({} events, {} bytes), skipping: {}",
              plain_text(device_id), group.size(), plain_path(group[best].path), candidates[best].events,
              group[best].size, bracket_list(others));
      for (std::size_t i = 0; i < group.size(); ++i) {
        if (i == best) continue;
        // Built from the candidates, which hold their own copies of path and size, so moving group
        // entries does not affect it.
        std::string reason = duplicate_reason(device_id, candidates[best], candidates[i]);
        out.skipped.push_back({std::move(group[i]), std::move(reason)});
      }
    }
    out.kept.push_back(std::move(group[best]));
  }
  // The groups come out ordered by device id; this puts the hostname first. Files b/dev1 and
  // a/dev2 leave the map as dev1, dev2 and end up as a/dev2, b/dev1. With the path as the last
  // key, the order does not depend on how the folders were listed.
  std::stable_sort(out.kept.begin(), out.kept.end(), [](const RemoteDb& a, const RemoteDb& b) {
    if (a.hostname != b.hostname) return a.hostname < b.hostname;
    if (a.device_id != b.device_id) return a.device_id < b.device_id;
    return path_less(a.path, b.path);
  });
  std::stable_sort(out.skipped.begin(), out.skipped.end(),
                   [](const SkippedDb& a, const SkippedDb& b) { return path_less(a.db.path, b.db.path); });
  return out;
}

}  // namespace tm_sync
