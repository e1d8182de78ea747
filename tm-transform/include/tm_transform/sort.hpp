// Stable sorts of event lists. Callable from any thread.
#pragma once

#include <vector>

#include "tm_models/event.hpp"

namespace tm_transform {

// Longest first; equal durations keep their input order.
std::vector<tm_models::Event> sort_by_duration(std::vector<tm_models::Event> events);

// Earliest first; equal timestamps keep their input order (duration ignored).
std::vector<tm_models::Event> sort_by_timestamp(std::vector<tm_models::Event> events);

}  // namespace tm_transform
