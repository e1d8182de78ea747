#include "boundary.hpp"

#include <algorithm>
#include <cstring>

#include "tm_models/json.hpp"

namespace tm_sync {

std::int64_t BoundaryMultiset::end_of(const tm_models::Event& event) {
  return event.calculate_endtime().unix_nanos_i64().value_or(0);
}

std::string BoundaryMultiset::key(std::int64_t end, const tm_models::Event& event) {
  std::string k(sizeof end, '\0');
  std::memcpy(k.data(), &end, sizeof end);
  tm_models::write_json(k, event.data);
  return k;
}

void BoundaryMultiset::add(const tm_models::Event& event) { pending_.emplace(end_of(event), event); }

void BoundaryMultiset::add(tm_models::Event&& event) {
  const std::int64_t end = end_of(event);
  pending_.emplace(end, std::move(event));
}

bool BoundaryMultiset::is_boundary_duplicate(const tm_models::Event& event) {
  const std::int64_t end = end_of(event);
  // Every added event of this end is counted before the first look-up of
  // it, so the answer is that of counting all of them up front.
  auto [from, to] = pending_.equal_range(end);
  for (auto it = from; it != to; ++it) ++counts_[key(end, it->second)];
  pending_.erase(from, to);
  auto it = counts_.find(key(end, event));
  if (it == counts_.end() || it->second <= 0) return false;
  --it->second;
  return true;
}

void drop_boundary_duplicates(BoundaryMultiset& multiset, std::vector<tm_models::Event>& events) {
  std::erase_if(events, [&](const tm_models::Event& e) { return multiset.is_boundary_duplicate(e); });
}

}  // namespace tm_sync
