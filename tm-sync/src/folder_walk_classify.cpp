// Classification of every entry of the sync folder, its texts, and the
// diagnostics a pull adds to its report.
#include <algorithm>
#include <map>
#include <set>

#include <fmt/format.h>

#include "text_forms.hpp"
#include "tm_platform/dir_entries.hpp"
#include "tm_platform/file_size.hpp"
#include "tm_platform/os_error.hpp"
#include "tm_platform/utf8.hpp"
#include "folder_walk.hpp"

namespace tm_sync {
namespace {

namespace fs = std::filesystem;
using tm_platform::FileKind;

constexpr std::string_view kOwnReason = "own device_id, excluded from pull";
constexpr std::string_view kRootDbReason =
    "database at sync root; expected {device_id}/*.db or {hostname}/{device_id}/*.db";

std::optional<std::string> utf8_or_none(const std::string& name) {
  if (!tm_platform::is_valid_utf8(name)) return std::nullopt;
  return name;
}

std::optional<std::uint64_t> size_if_readable(const fs::path& p) {
  auto s = tm_platform::file_size(p, false);
  if (!s) return std::nullopt;
  return *s;
}

// A child that may hold a database: any entry with the "db" extension that
// is not a link (links are never followed).
bool is_db_candidate(const tm_platform::DirEntry& e) { return e.kind != FileKind::Symlink && has_db_extension(e.name); }

class Classifier {
 public:
  explicit Classifier(const std::optional<std::string>& own) : own_(own) {}

  std::vector<SyncDirEntry> entries;

  void add_remote(const RemoteDb& db, bool kept) {
    SyncDirEntry e;
    e.size = db.size;
    e.path = db.path;
    e.db = db.path;
    e.hostname = db.hostname;
    e.device_id = db.device_id;
    e.layout = EntryLayout::ThreeLevel;
    if (own_ && *own_ == db.device_id) {
      e.role = EntryRole::OwnStaging;
      e.not_pulled = std::string(kOwnReason);
    } else {
      e.role = EntryRole::Peer;
      if (!kept) e.not_pulled = fmt::format("duplicate device_id {}; pull keeps the largest db only", db.device_id);
    }
    entries.push_back(std::move(e));
  }

  void add_candidate(const fs::path& p, EntryLayout layout, std::optional<std::string> hostname,
                     std::optional<std::string> device_id) {
    SyncDirEntry e;
    e.size = size_if_readable(p);
    e.path = p;
    e.db = p;
    e.layout = layout;
    bool own = own_ &&
               (device_id ? *device_id == *own_ : tm_platform::utf8_lossy(p.native()).find(*own_) != std::string::npos);
    e.hostname = std::move(hostname);
    e.device_id = std::move(device_id);
    if (own) {
      e.role = EntryRole::OwnStaging;
      e.not_pulled = std::string(kOwnReason);
    } else {
      e.role = EntryRole::Peer;
    }
    entries.push_back(std::move(e));
  }

  void add_unrecognised(const fs::path& p, EntryLayout layout, std::optional<std::string> hostname,
                        std::optional<std::string> device_id, std::string reason) {
    SyncDirEntry e;
    e.path = p;
    e.layout = layout;
    e.role = EntryRole::Unrecognised;
    e.hostname = std::move(hostname);
    e.device_id = std::move(device_id);
    e.not_pulled = std::move(reason);
    entries.push_back(std::move(e));
  }

 private:
  const std::optional<std::string>& own_;
};

}  // namespace

std::string_view layout_text(EntryLayout layout) {
  switch (layout) {
    case EntryLayout::TwoLevel: return "2-level";
    case EntryLayout::ThreeLevel: return "3-level";
    case EntryLayout::None: break;
  }
  return "-";
}

std::string_view role_text(EntryRole role) {
  switch (role) {
    case EntryRole::Peer: return "peer";
    case EntryRole::OwnStaging: return "own-staging";
    case EntryRole::Unrecognised: break;
  }
  return "unrecognised";
}

std::expected<std::vector<SyncDirEntry>, std::error_code> classify_sync_dir(const fs::path& sync_dir,
                                                                            const std::optional<std::string>& own) {
  auto listed = list_remote_dbs(sync_dir);
  if (!listed) return std::unexpected(listed.error());
  std::set<fs::path> kept_paths;
  for (const auto& db : select_one_per_device(*listed).kept) kept_paths.insert(db.path);
  std::set<std::string> host_names;
  for (const auto& db : *listed) host_names.insert(db.hostname);

  Classifier c(own);
  for (const auto& db : *listed) c.add_remote(db, kept_paths.contains(db.path));

  auto sort_entries = [&] {
    std::stable_sort(c.entries.begin(), c.entries.end(),
                     [](const SyncDirEntry& a, const SyncDirEntry& b) { return a.path.compare(b.path) < 0; });
    return std::move(c.entries);
  };
  if (!tm_platform::file_kind(sync_dir, true)) return sort_entries();
  auto top = tm_platform::list_dir(sync_dir);
  if (!top) return std::unexpected(top.error());

  for (const auto& e : *top) {
    fs::path p = sync_dir / e.name;
    if (e.kind == FileKind::Regular) {
      if (has_db_extension(e.name)) {
        SyncDirEntry entry;
        entry.size = size_if_readable(p);
        entry.path = p;
        entry.db = p;
        entry.not_pulled = std::string(kRootDbReason);
        c.entries.push_back(std::move(entry));
      } else {
        c.add_unrecognised(p, EntryLayout::None, std::nullopt, std::nullopt, "not a database");
      }
      continue;
    }
    if (e.kind != FileKind::Directory || e.name.starts_with('.')) continue;

    auto children = tm_platform::list_dir(p);
    if (!children) return std::unexpected(children.error());
    if (tm_platform::is_valid_utf8(e.name) && host_names.contains(e.name)) {
      // A host folder the 3-level walk covered: only files directly in it are left.
      for (const auto& child : *children) {
        if (child.kind == FileKind::Regular && has_db_extension(child.name))
          c.add_candidate(p / child.name, EntryLayout::TwoLevel, std::nullopt, e.name);
      }
      continue;
    }
    auto folder_name = utf8_or_none(e.name);
    bool any = false;
    for (const auto& child : *children) {
      if (child.kind == FileKind::Directory || !is_db_candidate(child)) continue;
      any = true;
      c.add_candidate(p / child.name, EntryLayout::TwoLevel, std::nullopt, folder_name);
    }
    for (const auto& sub : *children) {
      if (sub.kind != FileKind::Directory) continue;
      any = true;
      fs::path sp = p / sub.name;
      auto grandchildren = tm_platform::list_dir(sp);
      if (!grandchildren) return std::unexpected(grandchildren.error());
      bool has_db = false;
      for (const auto& g : *grandchildren) {
        if (!is_db_candidate(g)) continue;
        has_db = true;
        c.add_candidate(sp / g.name, EntryLayout::ThreeLevel, folder_name, utf8_or_none(sub.name));
      }
      if (!has_db) {
        c.add_unrecognised(sp, EntryLayout::ThreeLevel, folder_name, utf8_or_none(sub.name),
                           "hostname/device_id folder with no .db");
      }
    }
    if (!any) c.add_unrecognised(p, EntryLayout::None, std::nullopt, folder_name, "directory with no database");
  }
  return sort_entries();
}

std::string format_sync_dir_entry(const SyncDirEntry& entry) {
  std::string out = fmt::format("  [{:<12} {}] {}  {}", role_text(entry.role), layout_text(entry.layout),
                                plain_path(entry.path), entry.size ? human_size(*entry.size) : "-");
  if (entry.not_pulled) out += "\n    not pulled: " + plain_text(*entry.not_pulled);
  return out;
}

std::vector<std::string> diagnose_pull(const fs::path& sync_dir, const std::optional<std::string>& own_device_id,
                                       const std::vector<fs::path>& selected) {
  std::optional<std::string> own = own_device_id;
  if (own && own->empty()) own.reset();
  auto entries = classify_sync_dir(sync_dir, own);
  if (!entries)
    return {fmt::format("Could not scan sync dir {}: {}", plain_path(sync_dir),
                        tm_platform::os_error_text(entries.error()))};

  std::vector<std::string> out;
  auto is_selected = [&](const fs::path& p) {
    return std::find(selected.begin(), selected.end(), p) != selected.end();
  };
  if (!selected.empty()) {
    std::vector<const SyncDirEntry*> missed;
    for (const auto& e : *entries) {
      if (e.role == EntryRole::Peer && e.db && !is_selected(*e.db) && (own || e.layout != EntryLayout::TwoLevel))
        missed.push_back(&e);
    }
    if (!missed.empty()) {
      out.push_back(fmt::format("Found {} peer db(s) that pull did not select:", missed.size()));
      for (const auto* e : missed) out.push_back(format_sync_dir_entry(*e));
    }
  } else {
    out.push_back(fmt::format(
        "Found 0 remote db files to pull from {}. Zero peers in a configured sync dir is usually a layout or setup "
        "problem, not a no-op.",
        plain_path(sync_dir)));
    for (const auto& e : *entries) out.push_back(format_sync_dir_entry(e));
    if (entries->empty()) out.push_back("  (sync directory is empty aside from what this process creates)");
  }

  std::map<std::string, std::vector<const SyncDirEntry*>> by_device;
  for (const auto& e : *entries) {
    if (e.device_id && e.db) by_device[*e.device_id].push_back(&e);
  }
  for (const auto& [device_id, group] : by_device) {
    if (group.size() < 2) continue;
    std::string members;
    for (const auto* e : group) {
      if (!members.empty()) members += ", ";
      members += e->hostname ? plain_text(*e->hostname) : plain_path(e->path);
    }
    out.push_back(fmt::format("device_id {} appears under {} folders: {} — pulling both can truncate history",
                              plain_text(device_id), group.size(), members));
  }
  return out;
}

}  // namespace tm_sync
