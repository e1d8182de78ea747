// Collapsing events that share values under data keys. Duration sums
// saturate at the span range instead of overflowing. Callable from any thread.
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "tm_models/event.hpp"

namespace tm_transform {

// Walks the events in input order (no sorting): events without `key` are
// dropped without breaking a run; an event whose value under `key` equals
// the previous kept event's is folded into it (durations added). The kept
// event of a run keeps its id, timestamp and data.
std::vector<tm_models::Event> chunk_events_by_key(std::vector<tm_models::Event> events, std::string_view key);

// One event per distinct combination of the values under `keys` (grouped by
// the compact JSON texts of the values joined with "."), in order of first
// appearance: no id, the first event's timestamp and whole data, and the sum
// of the group's durations. Events lacking any key are dropped; no keys
// gives an empty list.
std::vector<tm_models::Event> merge_events_by_keys(std::vector<tm_models::Event> events,
                                                   const std::vector<std::string>& keys);

// merge_events_by_keys one event at a time, so a caller holding events in
// another form never needs them all as values at once: add them in order,
// then take the result. Not shared between threads.
class KeyMerger {
 public:
  explicit KeyMerger(const std::vector<std::string>& keys) : keys_(keys) {}
  void add(tm_models::Event e);
  std::vector<tm_models::Event> take() { return std::move(out_); }

 private:
  const std::vector<std::string>& keys_;
  std::unordered_map<std::string, std::size_t> groups_;
  std::string text_;
  std::vector<tm_models::Event> out_;
};

}  // namespace tm_transform
