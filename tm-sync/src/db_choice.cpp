// Which of several database files of one device a pull reads, and why.
#include <fmt/format.h>

#include "folder_walk.hpp"
#include "text_forms.hpp"
#include "tm_models/timestamp.hpp"

namespace tm_sync {
namespace {

// A "test.db" beside a "sync.db" of the same folder: a leftover of an older
// release that the device no longer writes.
bool passed_over(const DbCandidate& c, const std::vector<DbCandidate>& all) {
  // Without a parent folder there is no "same folder" to compare, so a bare "test.db" is not
  // passed over.
  if (c.path.filename() != "test.db" || !c.path.has_parent_path()) return false;
  for (const auto& other : all)
    if (other.path.filename() == "sync.db" && other.path.parent_path() == c.path.parent_path()) return true;
  return false;
}

// Negative when a's content ranks first, positive when b's does, 0 when equal.
int content_order(const DbCandidate& a, const DbCandidate& b) {
  // The event count outweighs recency: a file with 10 events ranks before one with 9 whose newest
  // event is later. The newest event decides only between equal counts, and a file that has one
  // ranks before a file that has none.
  if (a.events != b.events) return a.events > b.events ? -1 : 1;
  if (a.newest != b.newest) {
    if (!a.newest) return 1;
    if (!b.newest) return -1;
    return *a.newest > *b.newest ? -1 : 1;
  }
  return 0;
}

std::string newest_text(const std::optional<tm_models::Instant>& t) {
  return t ? tm_models::timestamp_text(*t) : std::string("none");
}

}  // namespace

// Keeps the best index so far in a single pass. The criteria apply in a fixed order, each only
// when the ones before it tie: content, not being a passed-over "test.db", size, then path. An
// empty list gives no index.
std::optional<std::size_t> choose_best_db(const std::vector<DbCandidate>& candidates) {
  std::optional<std::size_t> best;
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    if (!best) {
      best = i;
      continue;
    }
    const auto& c = candidates[i];
    const auto& b = candidates[*best];
    if (int by_content = content_order(c, b); by_content != 0) {
      if (by_content < 0) best = i;
      continue;
    }
    const bool c_over = passed_over(c, candidates), b_over = passed_over(b, candidates);
    if (c_over != b_over) {
      if (b_over) best = i;
      continue;
    }
    // The path makes the choice independent of the list's order: of two 4096-byte files that tie
    // so far, "a/x.db" wins over "b/x.db" whichever comes first.
    if (c.size > b.size || (c.size == b.size && c.path.compare(b.path) <= 0)) best = i;
  }
  return best;
}

// When the summary fails, the candidate keeps the values it came with, and the caller is not told.
void read_db_content(DbCandidate& candidate) {
  auto summary = summarize_db(candidate.path);
  if (!summary) return;
  candidate.events = summary->events;
  candidate.newest = summary->newest;
}

// Tests the differences in the order choose_best_db ranks them, so a change to one needs the same
// change in the other. `kept` must be the winner of that choice: the texts say "more", "newer" and
// "larger" after checking only that the values differ.
std::string duplicate_reason(std::string_view device_id, const DbCandidate& kept, const DbCandidate& other) {
  std::string why;
  if (kept.events != other.events) {
    why = fmt::format("more events: {} vs {}", kept.events, other.events);
  } else if (kept.newest != other.newest) {
    why = fmt::format("newer newest event: {} vs {}", newest_text(kept.newest), newest_text(other.newest));
  } else if (other.path.filename() == "test.db" && kept.path.filename() == "sync.db" &&
             other.path.parent_path() == kept.path.parent_path()) {
    why = "same events; sync.db beside test.db";
  } else if (kept.size != other.size) {
    why = fmt::format("same events; larger file: {} vs {} bytes", kept.size, other.size);
  } else {
    why = "same events and size; path sorts first";
  }
  return fmt::format("duplicate device_id {}; kept {} ({})", plain_text(device_id), plain_path(kept.path), why);
}

std::string shared_device_id_text(std::string_view device_id, std::size_t count, std::string_view members,
                                  bool several_hosts) {
  if (several_hosts) {
    return fmt::format(
        "device_id {} appears under {} folders: {} — two machines share one device id (a copied data folder), and "
        "pulling both can truncate history; give one of them a new id: stop its tm-server, delete the file "
        "device_id in the server's folder (~/.local/share/timora/tm-server-next/ for the default profile), start "
        "tm-server again and sync, then delete that machine's old folder here",
        device_id, count, members);
  }
  // The doubled braces print as single ones, giving {hostname}/{device_id}/sync.db in the message;
  // a single pair would be taken for a format argument.
  return fmt::format(
      "device_id {} appears under {} folders: {} — one device syncs both with plain `tm-sync sync` "
      "({{hostname}}/{{device_id}}/sync.db) and with the daemon or `sync --mode` ({{device_id}}/sync.db); use one way "
      "on that device, and delete the other layout's file once the file it keeps holds all its events",
      device_id, count, members);
}

}  // namespace tm_sync
