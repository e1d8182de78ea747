// The bounds of an event held elsewhere, named by its position in the
// caller's list: what the transforms that only move, cut or compare events
// work on, so a caller may keep its events in any form.
#pragma once

#include <cstddef>

#include "tm_models/time.hpp"

namespace tm_transform {

struct EventBounds {
  tm_models::Instant timestamp;
  tm_models::Span duration;
  std::size_t index = 0;  // the event in the caller's list
};

}  // namespace tm_transform
