// An event list reply kept as its text: each event's id, start and length
// read, its data left as the object's text, so a long list costs about its
// bytes and no tree of values per event. Pure data; no shared state.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tm_models/json_fwd.hpp"
#include "tm_models/time.hpp"

namespace tm_client {

struct EventTexts {
  struct Item {
    std::optional<std::int64_t> id;
    tm_models::Instant timestamp;
    tm_models::Span duration;
    std::string_view data;  // the data object's JSON text; views `text`
  };
  std::shared_ptr<const std::string> text;  // what the data views point into
  std::vector<Item> events;                 // in the reply's order
};

// Reads a whole event list body as read_events would (same acceptance and
// errors); only the data objects are checked and kept as text, not built.
std::expected<EventTexts, tm_models::JsonError> read_event_texts(std::string body);

}  // namespace tm_client
