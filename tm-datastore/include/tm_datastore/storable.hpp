// Whether the datastore can store an event at all, for callers that must
// know before they write anything (an import in several requests).
#pragma once

#include "tm_models/event.hpp"

namespace tm_datastore {

// True when the event's start, duration and end each fit the stored signed
// 64-bit nanoseconds, i.e. inserting it cannot fail with InvalidEvent.
// Pure; thread-safe.
bool is_storable(const tm_models::Event& event);

}  // namespace tm_datastore
