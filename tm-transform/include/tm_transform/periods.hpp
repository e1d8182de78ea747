// Events as stretches of time: union, intersection, and union without overlap.
// None of these fails or logs; all are pure and callable from any thread.
#pragma once

#include <vector>

#include "tm_models/event.hpp"
#include "tm_transform/event_bounds.hpp"

namespace tm_transform {

// The time covered by both lists, joined into as few events as possible
// (touching stretches join). Each result event is the earliest event of its
// stretch (id and timestamp kept) with the stretch's duration and empty data.
std::vector<tm_models::Event> period_union(const std::vector<tm_models::Event>& first,
                                           const std::vector<tm_models::Event>& second);

// `events` cut down to the parts inside the periods of `filter`. Each piece
// carries its event's id and data. Overlapping filter periods never count
// the same part of an event twice. An empty filter gives an empty list.
std::vector<tm_models::Event> filter_period_intersect(std::vector<tm_models::Event> events,
                                                      std::vector<tm_models::Event> filter);
// The same over bounds: each piece names its event (index into `events`'
// list) with the piece's own bounds, in result order.
std::vector<EventBounds> intersect_bounds(std::vector<EventBounds> events, std::vector<EventBounds> filter);

// `first` whole, with `second` filling only the time that `first` leaves
// free: second-list events are cut around first-list events (cut pieces have
// no id) or dropped where wholly covered. Inputs are sorted by timestamp,
// stably; the result is not sorted again.
std::vector<tm_models::Event> union_no_overlap(std::vector<tm_models::Event> first,
                                               std::vector<tm_models::Event> second);

}  // namespace tm_transform
