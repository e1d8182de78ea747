// The resume boundary test of the bucket copy: source events that are only
// clipped copies of events already at the destination's end are dropped,
// one for one. Not thread-safe (one copy owns its multiset).
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "tm_models/event.hpp"

namespace tm_sync {

// Key (end in nanoseconds since the epoch, 0 when that leaves 64 bits;
// compact data text with keys in byte order) -> how many destination events
// have it. An added event's data is written out only once an event of the
// same end is looked up: nearly all of them are never asked about.
class BoundaryMultiset {
 public:
  void add(const tm_models::Event& event);
  void add(tm_models::Event&& event);
  bool empty() const { return counts_.empty() && pending_.empty(); }
  // True when the event's key has a count above 0, which is then lowered by 1.
  bool is_boundary_duplicate(const tm_models::Event& event);

 private:
  static std::int64_t end_of(const tm_models::Event& event);
  static std::string key(std::int64_t end, const tm_models::Event& event);
  std::unordered_map<std::string, std::int64_t> counts_;
  // Added events not yet counted, by end.
  std::unordered_multimap<std::int64_t, tm_models::Event> pending_;
};

// Removes, in place and keeping the order of the rest, every event that the
// multiset takes as a boundary duplicate.
void drop_boundary_duplicates(BoundaryMultiset& multiset, std::vector<tm_models::Event>& events);

}  // namespace tm_sync
