// The text an event's JSON starts with, shared by the full and the compact
// event so both write the same bytes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "tm_models/time.hpp"

namespace tm_models::detail {

// Appends {"id":…,"timestamp":"…","duration":…,"data": (the data and the
// closing brace are the caller's).
void append_event_head(std::string& out, const std::optional<std::int64_t>& id, Instant timestamp, Span duration);

}  // namespace tm_models::detail
