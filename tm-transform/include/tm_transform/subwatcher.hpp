// Copying data fields from a sub-watcher's events into overlapping events.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "tm_models/event.hpp"

namespace tm_transform {

// Copies `fields` from `sub` events into the `base` events they overlap in
// time (half-open spans sharing a positive length). A base event is cut at
// the boundaries of its overlapping sub events; each piece keeps the base
// event's id and data plus the fields of its winning sub event (the latest
// start, then the later end, then the earlier in `sub`). With "sub_wins" a
// copied field replaces the base value; with "base_wins" only absent keys
// are filled. Neighbouring pieces of one base event with equal data rejoin.
// The result lists each base event's pieces in the given base order. Any
// other `conflict` fails with "conflict must be 'base_wins' or 'sub_wins',
// got {quoted}". Pure; callable from any thread.
std::expected<std::vector<tm_models::Event>, std::string> merge_subwatcher_fields(
    std::vector<tm_models::Event> base, std::vector<tm_models::Event> sub, const std::vector<std::string>& fields,
    std::string_view conflict);

// A text in double quotes with backslash escapes for messages: \" \\ \t \r
// \n \0, and \u{hex} for other unprintable characters and combining marks.
std::string quoted_text(std::string_view text);

}  // namespace tm_transform
