// The record of bucket copies that stopped before their oldest page. Pages
// are fetched newest first, so a copy cut off half-way leaves the newest
// part of the history in the destination; without this record the next
// pass would resume after that part and never fetch the older pages. The
// record lives in the destination store (a key_value row of a staging file,
// a setting of the local server), where readers of the buckets and events
// tables never see it. A plain value; not shared between threads.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "tm_models/json_fwd.hpp"
#include "tm_models/time.hpp"

namespace tm_sync {

// Key of the record in the destination store.
inline constexpr std::string_view kCopyNotesKey = "tm-sync.unfinished-copies";

// One unfinished copy into a destination bucket: it copied the source
// events that end at or after `from` (all of them when absent) and, of
// those, stored every one that starts after `before` (none yet when absent).
struct UnfinishedCopy {
  std::optional<tm_models::Instant> from;
  std::optional<tm_models::Instant> before;
  friend bool operator==(const UnfinishedCopy&, const UnfinishedCopy&) = default;
};

// Whether a pass's warning is one of the bucket copy's texts about history
// not yet in a destination (an unfinished copy, a copy with fewer events).
bool tells_missing_history(std::string_view warning);

class CopyNotes {
 public:
  // Reads {"<bucket id>": {"from": text|null, "before": text|null}, ...};
  // an entry that cannot be read is left out.
  static CopyNotes from_json(const tm_models::Json& value);
  tm_models::Json to_json() const;

  std::optional<UnfinishedCopy> find(const std::string& bucket_id) const;
  void set(const std::string& bucket_id, UnfinishedCopy copy);
  // True when there was an entry to remove.
  bool clear(const std::string& bucket_id);
  bool empty() const { return copies_.empty(); }

 private:
  std::map<std::string, UnfinishedCopy> copies_;
};

}  // namespace tm_sync
