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
// have it.
class BoundaryMultiset {
 public:
  void add(const tm_models::Event& event);
  bool empty() const { return counts_.empty(); }
  // True when the event's key has a count above 0, which is then lowered by 1.
  bool is_boundary_duplicate(const tm_models::Event& event);

 private:
  static std::string key(const tm_models::Event& event);
  std::unordered_map<std::string, std::int64_t> counts_;
};

// Removes, in place and keeping the order of the rest, every event that the
// multiset takes as a boundary duplicate.
void drop_boundary_duplicates(BoundaryMultiset& multiset, std::vector<tm_models::Event>& events);

}  // namespace tm_sync
