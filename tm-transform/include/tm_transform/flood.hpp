// Flood: turns a jittery list of events into a clean timeline.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "tm_models/event.hpp"
#include "tm_models/time.hpp"
#include "tm_transform/event_bounds.hpp"

namespace tm_transform {

// Sorts the events (by timestamp, then duration, stably), closes gaps no
// longer than `pulsetime` (equal data: the longer event takes both; different
// data: the gap is shared), joins overlapping neighbours with equal data,
// cuts back other overlaps and drops events without length. In the result
// each event starts at or after the previous one's end and touching
// neighbours never carry equal data. Logs each of its two negative-gap
// warnings (target tm_transform::flood) at most once per call. Never fails;
// pure apart from logging; callable from any thread.
std::vector<tm_models::Event> flood(std::vector<tm_models::Event> events, tm_models::Span pulsetime);

// The same over the bounds of events held elsewhere: `same_data(i, j)` tells
// whether the events of indexes i and j carry equal data. The result lists
// each surviving event once, with its new bounds, in flood's order.
using SameData = std::function<bool(std::size_t, std::size_t)>;
std::vector<EventBounds> flood_items(std::vector<EventBounds> items, tm_models::Span pulsetime, const SameData& same_data);

// A signed span in the ISO 8601 form of the flood warnings: "P0D" for zero,
// otherwise an optional "-", "PT", the whole seconds, an optional fraction
// without trailing zeros, and "S" ("-PT0.25S", "PT2S").
std::string iso8601_span(tm_models::Span span);

}  // namespace tm_transform
