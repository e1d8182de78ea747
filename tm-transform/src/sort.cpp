/*
 * Orders events by longest duration or by earliest start; both sorts are stable, so events that
 * tie keep their input order.
 */
#include "tm_transform/sort.hpp"

#include <algorithm>

namespace tm_transform {

using tm_models::Event;

std::vector<Event> sort_by_duration(std::vector<Event> events) {
  std::stable_sort(events.begin(), events.end(), [](const Event& a, const Event& b) { return a.duration > b.duration; });
  return events;
}

std::vector<Event> sort_by_timestamp(std::vector<Event> events) {
  std::stable_sort(events.begin(), events.end(),
                   [](const Event& a, const Event& b) { return a.timestamp < b.timestamp; });
  return events;
}

}  // namespace tm_transform
