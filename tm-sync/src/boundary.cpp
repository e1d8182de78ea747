#include "boundary.hpp"

#include <algorithm>
#include <cstring>

#include "tm_models/json.hpp"

namespace tm_sync {

std::string BoundaryMultiset::key(const tm_models::Event& event) {
  std::int64_t end = event.calculate_endtime().unix_nanos_i64().value_or(0);
  std::string k(sizeof end, '\0');
  std::memcpy(k.data(), &end, sizeof end);
  tm_models::write_json(k, event.data);
  return k;
}

void BoundaryMultiset::add(const tm_models::Event& event) { ++counts_[key(event)]; }

bool BoundaryMultiset::is_boundary_duplicate(const tm_models::Event& event) {
  auto it = counts_.find(key(event));
  if (it == counts_.end() || it->second <= 0) return false;
  --it->second;
  return true;
}

void drop_boundary_duplicates(BoundaryMultiset& multiset, std::vector<tm_models::Event>& events) {
  std::erase_if(events, [&](const tm_models::Event& e) { return multiset.is_boundary_duplicate(e); });
}

}  // namespace tm_sync
