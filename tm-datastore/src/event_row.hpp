// Reading one selected event row inside the datastore.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>

#include <vector>

#include "data_members.hpp"
#include "tm_datastore/sqlite.hpp"
#include "tm_models/compact_event.hpp"
#include "tm_models/event.hpp"

namespace tm_datastore {

// The row (id, starttime, endtime, data) as an event, its bounds cut to
// `clip` (start ns, end ns) when given; else the reason it is not an event.
std::expected<tm_models::Event, std::string> event_from_row(
    const Statement& s, std::optional<std::pair<std::int64_t, std::int64_t>> clip);

// The same row with its data as compact text: the stored text itself when it
// is already in the writer's form, else the writer's form of its value.
// The same errors as event_from_row. `members` is scratch space.
std::expected<tm_models::CompactEvent, std::string> compact_event_from_row(
    const Statement& s, std::optional<std::pair<std::int64_t, std::int64_t>> clip, std::vector<DataMember>& members);

}  // namespace tm_datastore
