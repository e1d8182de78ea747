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
#include "naming.hpp"

namespace tm_sync {
namespace {

namespace fs = std::filesystem;
using tm_platform::FileKind;

// These reason texts are printed as they stand after "not pulled: ", so each has to read as a full
// explanation by itself.
constexpr std::string_view kOwnReason = "own device_id, excluded from pull";
// Links in the sync folder are never followed: what they point to could lie
// anywhere.
constexpr std::string_view kLinkReason = "symbolic link, not followed";
constexpr std::string_view kFolderDbReason = "a folder named like a database file, not a database: nothing reads it";
constexpr std::string_view kRootDbReason =
    "database at sync root; expected {device_id}/*.db or {hostname}/{device_id}/*.db";

// A name that is not valid UTF-8 gives none, so the entry is still listed but has no device id,
// and neither mark_duplicates nor the shared-id warning can group it.
std::optional<std::string> utf8_or_none(const std::string& name) {
  if (!tm_platform::is_valid_utf8(name)) return std::nullopt;
  return name;
}

// An unreadable size is left unset and does not fail the scan; format_sync_dir_entry then prints
// "-".
std::optional<std::uint64_t> size_if_readable(const fs::path& p) {
  auto s = tm_platform::file_size(p, false);
  if (!s) return std::nullopt;
  return *s;
}

// A child that may hold a database: any entry with the "db" extension that
// is not a link (links are never followed).
bool is_db_candidate(const tm_platform::DirEntry& e) { return e.kind != FileKind::Symlink && has_db_extension(e.name); }

// Collects the entries of one scan. The add functions run first, in any order; mark_duplicates
// needs the complete list, because it compares the files of one device id across both layouts.
class Classifier {
 public:
  // Only a reference to the own id is kept, so the optional passed in must outlive the classifier.
  explicit Classifier(const std::optional<std::string>& own) : own_(own) {}

  std::vector<SyncDirEntry> entries;

  // Takes a database the 3-level walk found, with the size the walk read. The host name is set
  // even when the walk left it empty, unlike in the other add functions, where an unusable name is
  // none.
  void add_remote(const RemoteDb& db) {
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
    }
    entries.push_back(std::move(e));
  }

  // Among the peer files of one device id, in either layout, the one a pull
  // reads, by the pull's own rule; the others get its reason.
  void mark_duplicates() {
    // The groups hold pointers into `entries`, so nothing may be added to it or reorder it until
    // this function is done.
    std::map<std::string, std::vector<SyncDirEntry*>> by_device;
    for (auto& e : entries) {
      // Own files never compete with peers, and an entry that already has a reason keeps it.
      if (e.role == EntryRole::Peer && e.db && e.device_id && !e.not_pulled) by_device[*e.device_id].push_back(&e);
    }
    for (auto& [device_id, group] : by_device) {
      // A device id with a single file needs no choice, so its database is not opened here.
      if (group.size() < 2) continue;
      std::vector<DbCandidate> candidates;
      for (const auto* e : group) {
        // Candidates are pushed in group order, so index i means the same file in both lists. An
        // unreadable size competes as 0 bytes.
        candidates.push_back({*e->db, e->size.value_or(0)});
        read_db_content(candidates.back());
      }
      const std::size_t best = choose_best_db(candidates).value_or(0);
      for (std::size_t i = 0; i < group.size(); ++i) {
        // With files of 2 and 0 events under one id, the first stays without a reason and the
        // second gets one ending in "(more events: 2 vs 0)".
        if (i != best) group[i]->not_pulled = duplicate_reason(device_id, candidates[best], candidates[i]);
      }
    }
  }

  // Adds a database file as own staging or peer. It reads the size itself, as a directory listing
  // does not bring one.
  void add_candidate(const fs::path& p, EntryLayout layout, std::optional<std::string> hostname,
                     std::optional<std::string> device_id) {
    SyncDirEntry e;
    e.size = size_if_readable(p);
    e.path = p;
    e.db = p;
    e.layout = layout;
    // The folder name decides when it is usable, and must equal the own id exactly. Without it,
    // the own id is searched for anywhere in the path, so a file below an undecodable folder can
    // still be recognised as own.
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

  void add_link(const fs::path& p, EntryLayout layout, std::optional<std::string> hostname,
                std::optional<std::string> device_id) {
    add_unrecognised(p, layout, std::move(hostname), std::move(device_id), std::string(kLinkReason));
  }

  // Leaves `db` and `size` unset. That keeps the entry out of the duplicate choice, the missed
  // peers and the shared-id groups, which all require `db`.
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

// None leaves the switch and shares the last return, so a value outside the enum also reads as
// "-".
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

// Works in two passes: the 3-level walk supplies the databases in host folders, then a listing of
// the top folder adds what that walk leaves out, such as 2-level files, links, stray files and
// folders without databases.
std::expected<std::vector<SyncDirEntry>, std::error_code> classify_sync_dir(const fs::path& sync_dir,
                                                                            const std::optional<std::string>& own) {
  auto listed = list_remote_dbs(sync_dir);
  if (!listed) return std::unexpected(listed.error());
  std::set<std::string> host_names;
  for (const auto& db : *listed) host_names.insert(db.hostname);

  Classifier c(own);
  for (const auto& db : *listed) c.add_remote(db);

  // Marks before sorting and then moves the list out of the classifier, so it can be called only
  // once, as the last step of a path.
  auto sort_entries = [&] {
    c.mark_duplicates();
    std::stable_sort(c.entries.begin(), c.entries.end(),
                     [](const SyncDirEntry& a, const SyncDirEntry& b) { return a.path.compare(b.path) < 0; });
    return std::move(c.entries);
  };
  // Separates a folder whose metadata cannot be read, which ends here without an error, from one
  // that exists but cannot be listed, which fails below.
  if (!tm_platform::file_kind(sync_dir, true)) return sort_entries();
  auto top = tm_platform::list_dir(sync_dir);
  if (!top) return std::unexpected(top.error());

  for (const auto& e : *top) {
    fs::path p = sync_dir / e.name;
    if (e.kind == FileKind::Regular) {
      if (has_db_extension(e.name)) {
        // Built by hand because it keeps `db` and the size, which add_unrecognised would drop. The
        // role stays Unrecognised and no device id is set, so it is never counted as a missed
        // peer.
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
    if (e.kind == FileKind::Symlink) {
      c.add_link(p, EntryLayout::None, std::nullopt, std::nullopt);
      continue;
    }
    // Files and links are done by now; dot folders and special files such as sockets are passed
    // over without an entry.
    if (e.kind != FileKind::Directory || e.name.starts_with('.')) continue;

    auto children = tm_platform::list_dir(p);
    if (!children) return std::unexpected(children.error());
    // Only folders in which the walk found at least one database are in `host_names`. A host
    // folder whose device folders are all empty takes the longer path below, which reports each of
    // them.
    if (tm_platform::is_valid_utf8(e.name) && host_names.contains(e.name)) {
      // A host folder the 3-level walk covered: files directly in it are
      // left, and the links the walk passed over.
      for (const auto& child : *children) {
        fs::path cp = p / child.name;
        if (child.kind == FileKind::Regular && has_db_extension(child.name)) {
          // With "laptop/d1/sync.db" found by the walk, a file "laptop/x.db" is listed as 2-level
          // with "laptop" as its device id.
          c.add_candidate(cp, EntryLayout::TwoLevel, std::nullopt, e.name);
        } else if (child.kind == FileKind::Symlink) {
          c.add_link(cp, EntryLayout::TwoLevel, std::nullopt, e.name);
        } else if (child.kind == FileKind::Directory && !child.name.starts_with('.')) {
          // Listed again for its links alone: the databases in it were added from the walk, and
          // adding them here would list them twice.
          auto files = tm_platform::list_dir(cp);
          if (!files) return std::unexpected(files.error());
          for (const auto& f : *files) {
            if (f.kind == FileKind::Symlink)
              c.add_link(cp / f.name, EntryLayout::ThreeLevel, e.name, utf8_or_none(child.name));
          }
        }
      }
      continue;
    }
    auto folder_name = utf8_or_none(e.name);
    // Turns true once the folder has a link, a database or a subfolder to tell about. Other files
    // do not count, so a folder holding just "notes.txt" ends as "directory with no database".
    bool any = false;
    for (const auto& child : *children) {
      if (child.kind == FileKind::Symlink) {
        any = true;
        c.add_link(p / child.name, EntryLayout::TwoLevel, std::nullopt, folder_name);
        continue;
      }
      // Folders with the "db" extension pass is_db_candidate, so they are held back here for the
      // loop below, which gives them their own reason.
      if (child.kind == FileKind::Directory || !is_db_candidate(child)) continue;
      any = true;
      c.add_candidate(p / child.name, EntryLayout::TwoLevel, std::nullopt, folder_name);
    }
    for (const auto& sub : *children) {
      if (sub.kind != FileKind::Directory) continue;
      any = true;
      fs::path sp = p / sub.name;
      // Tested before listing, so a folder such as "old.db" is reported once and its contents are
      // not looked at.
      if (has_db_extension(sub.name)) {
        c.add_unrecognised(sp, EntryLayout::TwoLevel, std::nullopt, folder_name, std::string(kFolderDbReason));
        continue;
      }
      auto grandchildren = tm_platform::list_dir(sp);
      if (!grandchildren) return std::unexpected(grandchildren.error());
      bool has_db = false;
      for (const auto& g : *grandchildren) {
        if (g.kind == FileKind::Symlink) {
          has_db = true;  // told as a link, not as a folder without databases
          c.add_link(sp / g.name, EntryLayout::ThreeLevel, folder_name, utf8_or_none(sub.name));
          continue;
        }
        if (!is_db_candidate(g)) continue;
        has_db = true;
        if (g.kind == FileKind::Directory) {
          c.add_unrecognised(sp / g.name, EntryLayout::ThreeLevel, folder_name, utf8_or_none(sub.name),
                             std::string(kFolderDbReason));
          continue;
        }
        c.add_candidate(sp / g.name, EntryLayout::ThreeLevel, folder_name, utf8_or_none(sub.name));
      }
      // One entry stands for the whole device folder when nothing in it was reported.
      if (!has_db) {
        c.add_unrecognised(sp, EntryLayout::ThreeLevel, folder_name, utf8_or_none(sub.name),
                           "hostname/device_id folder with no .db");
      }
    }
    if (!any) c.add_unrecognised(p, EntryLayout::None, std::nullopt, folder_name, "directory with no database");
  }
  return sort_entries();
}

// The role is padded to 12 characters, the length of "unrecognised", which lines up the layout
// column.
std::string format_sync_dir_entry(const SyncDirEntry& entry) {
  std::string out = fmt::format("  [{:<12} {}] {}  {}", role_text(entry.role), layout_text(entry.layout),
                                plain_path(entry.path), entry.size ? human_size(*entry.size) : "-");
  if (entry.not_pulled) out += "\n    not pulled: " + plain_text(*entry.not_pulled);
  return out;
}

std::vector<std::string> diagnose_pull(const fs::path& sync_dir, const std::optional<std::string>& own_device_id,
                                       const std::vector<fs::path>& selected, const std::vector<SkippedDb>& skipped) {
  std::optional<std::string> own = own_device_id;
  // An empty id would otherwise count as known in the test for 2-level peers below.
  if (own && own->empty()) own.reset();
  auto entries = classify_sync_dir(sync_dir, own);
  if (!entries)
    return {fmt::format("Could not scan sync dir {}: {}", plain_path(sync_dir),
                        tm_platform::os_error_text(entries.error()))};

  std::vector<std::string> out;
  // Paths are compared as written, not resolved, so `selected` must be spelled from the same
  // `sync_dir` or a chosen file is reported as missed.
  auto is_selected = [&](const fs::path& p) {
    return std::find(selected.begin(), selected.end(), p) != selected.end();
  };
  if (!selected.empty()) {
    std::vector<const SyncDirEntry*> missed;
    for (const auto& e : *entries) {
      // Without an own id nothing can be classed as own staging, so 2-level files are reported
      // only when the id is known; 3-level ones are reported either way.
      if (e.role == EntryRole::Peer && e.db && !is_selected(*e.db) && (own || e.layout != EntryLayout::TwoLevel))
        missed.push_back(&e);
    }
    if (!missed.empty()) {
      out.push_back(fmt::format("Found {} peer db(s) that pull did not select:", missed.size()));
      for (const auto* e : missed) {
        if (e->not_pulled) {
          out.push_back(format_sync_dir_entry(*e));
          continue;
        }
        // A copy takes the borrowed reason, so the classified entry stays unchanged for the loops
        // below.
        SyncDirEntry told = *e;
        auto why = std::find_if(skipped.begin(), skipped.end(), [&](const SkippedDb& s) { return s.db.path == *e->db; });
        told.not_pulled = why != skipped.end() ? why->reason : std::string("not chosen by this pull");
        out.push_back(format_sync_dir_entry(told));
      }
    }
  } else {
    out.push_back(fmt::format(
        "Found 0 remote db files to pull from {}. Zero peers in a configured sync dir is usually a layout or setup "
        "problem, not a no-op.",
        plain_path(sync_dir)));
    for (const auto& e : *entries) out.push_back(format_sync_dir_entry(e));
    if (entries->empty()) out.push_back("  (sync directory is empty aside from what this process creates)");
  }

  if (!selected.empty()) {
    // Links are passed over by the walk; say so, as the listing above does
    // when nothing was selected.
    for (const auto& e : *entries) {
      // The reason text is the only mark of a link in an entry, so this relies on add_link using
      // the same constant.
      if (e.not_pulled && *e.not_pulled == kLinkReason) out.push_back(format_sync_dir_entry(e));
    }
  }

  // Groups by id whatever the role or selection, own staging included, because a shared id matters
  // even when one of its files was pulled.
  std::map<std::string, std::vector<const SyncDirEntry*>> by_device;
  for (const auto& e : *entries) {
    if (e.device_id && e.db) by_device[*e.device_id].push_back(&e);
  }
  for (const auto& [device_id, group] : by_device) {
    if (group.size() < 2) continue;
    std::string members;
    std::set<std::string> hosts;
    for (const auto* e : group) {
      if (!members.empty()) members += ", ";
      members += e->hostname ? plain_text(*e->hostname) : plain_path(e->path);
      // Hosts are compared in sanitised form, and 2-level files add none. "laptop/d1/sync.db" and
      // "laptop/d1/test.db" make a group of two with one host, so the text is the one for a single
      // host.
      if (e->layout == EntryLayout::ThreeLevel && e->hostname) hosts.insert(sanitize_origin(*e->hostname));
    }
    out.push_back(shared_device_id_text(plain_text(device_id), group.size(), members, hosts.size() > 1));
  }
  return out;
}

}  // namespace tm_sync
