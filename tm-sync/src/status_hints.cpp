// The status report's hints about known pitfalls of the sync folder.
#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "copy_notes.hpp"
#include "naming.hpp"
#include "status.hpp"
#include "text_forms.hpp"
#include "tm_models/timestamp.hpp"

namespace tm_sync {
namespace {

// Returns as a new string the text that append_timestamp_offset adds to its argument, so that
// fmt::format can take it directly.
std::string offset_time(tm_models::Instant t) {
  std::string out;
  tm_models::append_timestamp_offset(out, t);
  return out;
}

// The configuration's path as shown (empty when unreadable) and its switch.
struct ConfigView {
  std::string path_text;
  bool pull = false;
};

// Both known states carry the file's path, and an absent file counts as pull off. An unreadable
// one falls through to an empty path and pull = false, which keeps status_hints from giving the
// pull-is-off hint and add_row_hints from calling peers not imported.
ConfigView config_view(const DaemonConfigFact& fact) {
  if (const auto* absent = std::get_if<DaemonConfigAbsent>(&fact)) return {plain_path(absent->file), false};
  if (const auto* present = std::get_if<DaemonConfigPresent>(&fact)) return {plain_path(present->file), present->pull};
  return {};
}

// Recognises the reason by its wording, so this prefix, trailing space included, has to match the
// text that the classification puts into not_pulled.
bool is_duplicate_reason(const std::optional<std::string>& reason) {
  return reason && reason->starts_with("duplicate device_id ");
}

// The files of one device id: where they lie, which one a pull reads (the
// classification gave the others the pull's reason) and what to do.
void add_device_hints(std::vector<std::string>& hints, const std::string& device_id,
                      const std::vector<const StatusRow*>& group) {
  const std::string device = plain_text(device_id);
  // One database for a device id is no conflict; hints start at two.
  if (group.size() < 2) return;
  std::string members;
  std::set<std::string> hosts;
  for (const auto* r : group) {
    const SyncDirEntry& e = r->entry;
    if (!members.empty()) members += ", ";
    members += e.hostname ? plain_text(*e.hostname) : plain_path(e.path);
    // Only 3-level entries name a host folder, and names that sanitise alike count as one host.
    // Two 3-level files under different hosts give size 2 and pass true below; one 3-level and one
    // 2-level file give size 1 and pass false.
    if (e.layout == EntryLayout::ThreeLevel && e.hostname) hosts.insert(sanitize_origin(*e.hostname));
  }
  hints.push_back(shared_device_id_text(device, group.size(), members, hosts.size() > 1));
  for (const auto* r : group) {
    const SyncDirEntry& e = r->entry;
    // Rows without the duplicate reason, such as the file a pull reads, get no line of their own.
    // The check also guarantees that not_pulled holds a value where it is dereferenced below.
    if (!is_duplicate_reason(e.not_pulled)) continue;
    const std::string size = e.size ? human_size(*e.size) : "?";
    // The summary may be missing (not inspected) or hold an error, so both layers are tested
    // before the count is read. Either case leaves empty false and leads to the do-not-delete
    // text: a file counts as empty only when its inspection found zero events.
    const bool empty = r->summary && *r->summary && (*r->summary)->events == 0;
    if (empty) {
      hints.push_back(fmt::format(
          "{} ({}) holds no events and no pull reads it ({}); safe to delete (the file-synchronisation tool will "
          "propagate the delete)",
          plain_path(e.path), size, plain_text(*e.not_pulled)));
    } else {
      hints.push_back(fmt::format(
          "{} ({}) is not pulled ({}); events that only it holds reach no peer — do NOT delete it before the file "
          "that is pulled holds them",
          plain_path(e.path), size, plain_text(*e.not_pulled)));
    }
  }
}

// Takes a summary that status_hints has already unwrapped, so rows without a readable one do not
// get here. Each check below stands alone, and one row can add several hints.
void add_row_hints(std::vector<std::string>& hints, const StatusFacts& facts, bool pull, const SyncDirEntry& e,
                   const DbSummary& s) {
  // Pushed buckets carry the host name lower-cased and sanitised, the folder
  // the name as the machine gives it: only a difference beyond that counts.
  if (e.hostname && s.hostname && sanitize_origin(*e.hostname) != sanitize_origin(*s.hostname)) {
    hints.push_back(fmt::format("folder name '{}' ≠ bucket hostname '{}' ({})", plain_text(*e.hostname),
                                plain_text(*s.hostname), plain_path(e.path)));
  }
  // With pull off a peer row matches neither branch and gets no line of its own; status_hints has
  // one hint for the whole folder in that case.
  if (e.role == EntryRole::Peer && pull) {
    if (s.hostname && !facts.imported_origins.contains(sanitize_origin(*s.hostname))) {
      hints.push_back(fmt::format("peer {} ({}) has not been imported locally",
                                  e.device_id ? plain_text(*e.device_id) : "?", plain_text(*s.hostname)));
    }
  } else if (e.role == EntryRole::OwnStaging) {
    // Without both times there is nothing to compare. Equal times give no hint: only a staging
    // event strictly older than the server's newest does.
    if (facts.server_newest && s.newest && *s.newest < *facts.server_newest) {
      hints.push_back(fmt::format(
          "own staging newest event ({}) is older than local server newest ({}) — this device may not be publishing",
          offset_time(*s.newest), offset_time(*facts.server_newest)));
    }
  }
  // The marker may stand anywhere in the bucket's key, and one match is enough, so a database gets
  // a single line however many such buckets it holds.
  const bool re_exported = std::any_of(s.buckets.begin(), s.buckets.end(),
                                       [](const auto& b) { return b.first.find(kSyncedMarker) != std::string::npos; });
  if (re_exported) {
    hints.push_back(fmt::format("{} still contains re-exported …-synced-from-… buckets{}", plain_path(e.path),
                                e.role == EntryRole::OwnStaging ? "; prune with `tm-sync status --clean-legacy --dry-run`"
                                                                : "; only its owning device can prune it"));
  }
}

}  // namespace

// The order of the steps is the order in which the report prints the hints: the whole folder
// first, then device ids, then single rows, file names and the last pass. An empty result makes
// the report say that there are no warnings.
std::vector<std::string> status_hints(const StatusFacts& facts) {
  std::vector<std::string> hints;
  const ConfigView config = config_view(facts.daemon_config);

  const bool any_peer =
      std::any_of(facts.rows.begin(), facts.rows.end(), [](const StatusRow& r) { return r.entry.role == EntryRole::Peer; });
  // A device whose own files all lie in plain `sync`'s host folders does
  // not run the daemon, and plain `sync` always pulls.
  const bool own_file = std::any_of(facts.rows.begin(), facts.rows.end(),
                                    [](const StatusRow& r) { return r.entry.role == EntryRole::OwnStaging; });
  // own_file is needed because all_of is true when no row is the device's own. A single own row in
  // the 2-level layout makes this false and lets the pull hint through.
  const bool plain_sync_only =
      own_file && std::all_of(facts.rows.begin(), facts.rows.end(), [](const StatusRow& r) {
        return r.entry.role != EntryRole::OwnStaging || r.entry.layout == EntryLayout::ThreeLevel;
      });
  if (any_peer && !config.path_text.empty() && !config.pull && !plain_sync_only) {
    hints.push_back(fmt::format(
        "pull is off in {}: the daemon only pushes, so peers below are not imported by it (set pull = true there; "
        "`tm-sync sync` pulls whatever that file says)",
        config.path_text));
  }

  // Only rows with a database count, so a folder without one does not make its layout count as
  // used.
  auto any_db_in = [&](EntryLayout layout) {
    return std::any_of(facts.rows.begin(), facts.rows.end(),
                       [&](const StatusRow& r) { return r.entry.db && r.entry.layout == layout; });
  };
  if (any_db_in(EntryLayout::TwoLevel) && any_db_in(EntryLayout::ThreeLevel)) {
    hints.push_back(
        "sync folder has both 2-level ({device_id}/*.db: the daemon and `sync --mode`) and 3-level "
        "({hostname}/{device_id}/*.db: plain `sync`) databases; every pull reads both, so this is only a problem for "
        "a device id found in both (see below)");
  }

  // Ordered by device id bytes; entries in row order.
  std::map<std::string, std::vector<const StatusRow*>> by_device;
  // The groups point into facts.rows, which stays unchanged during the call. A row lacking a
  // database or a device id cannot clash and is left out.
  for (const auto& r : facts.rows) {
    if (r.entry.db && r.entry.device_id) by_device[*r.entry.device_id].push_back(&r);
  }
  for (const auto& [device_id, group] : by_device) add_device_hints(hints, device_id, group);

  for (const auto& r : facts.rows) {
    if (r.summary && *r.summary) add_row_hints(hints, facts, config.pull, r.entry, **r.summary);
  }

  // The whole file name has to match, and one hint covers all such files.
  const bool test_name = std::any_of(facts.rows.begin(), facts.rows.end(), [](const StatusRow& r) {
    return r.entry.db && r.entry.db->filename() == "test.db";
  });
  if (test_name) {
    hints.push_back(
        "staging databases are still named test.db — leftover test scaffolding in a directory users are told to "
        "inspect");
  }

  // History the last pass could not bring over is named until a pass does.
  if (facts.last_pass && *facts.last_pass) {
    // Reached only when the last report could be read and a pass exists; the report's own section
    // on the last pass tells of the other two cases.
    for (const auto& w : (*facts.last_pass)->warnings) {
      if (tells_missing_history(w)) hints.push_back("last pass: " + plain_text(w));
    }
  }
  return hints;
}

}  // namespace tm_sync
