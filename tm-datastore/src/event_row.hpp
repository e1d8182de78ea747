// Reading one selected event row inside the datastore.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>

#include "tm_datastore/sqlite.hpp"
#include "tm_models/event.hpp"

namespace tm_datastore {

// The row (id, starttime, endtime, data) as an event, its bounds cut to
// `clip` (start ns, end ns) when given; else the reason it is not an event.
std::expected<tm_models::Event, std::string> event_from_row(
    const Statement& s, std::optional<std::pair<std::int64_t, std::int64_t>> clip);

}  // namespace tm_datastore
