// The day's category map read straight from the query reply's text, without
// building the reply as a JSON tree: the notifier asks this every time it
// needs the day's times, and the tree was most of its own work per query.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tm_notify/day_range.hpp"

namespace tm_notify {

// The map category_times_from_result gives for the reply's only result, when
// `body` is a whole reply of the form the server sends: one result, an
// object with a numeric "duration" and a "cat_events" array of objects each
// with a numeric "duration" and a "data" object whose "$category" is a text
// or an array of texts, no key of these repeated or escaped. nullopt for
// anything else, malformed text included (the caller reads it as any reply,
// errors and all). Pure.
std::optional<CategoryTimes> category_times_from_reply(std::string_view body);

// A category's name from its path elements: joined by " > ", "Unknown" when
// there are none. Pure.
std::string category_path_name(const std::vector<std::string_view>& parts);

// The map with "All": `total` when given, else the sum of the map's entries
// (in key order), 0 for an empty map. Pure.
CategoryTimes with_all(CategoryTimes by_name, std::optional<double> total);

}  // namespace tm_notify
