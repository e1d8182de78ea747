// The time parameters of the event routes (start, end).
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "tm_models/time.hpp"
#include "tm_server/endpoints/http.hpp"
#include "tm_server/endpoints/api_json.hpp"

namespace tm_server::endpoints {

// `value` read as an RFC 3339 date-time within the datastore's range
// (1677-09-21T00:12:43.145224192Z .. 2262-04-11T23:47:16.854775807Z).
// Absent: nullopt. Errors (400, also logged as warnings under
// tm_server::endpoints::bucket): "Failed to parse {name}, datetime needs to be
// in rfc3339 format: {reader's text}" and "{name} {value} is outside the
// supported range (1677-2262)". Thread-safe.
std::expected<std::optional<tm_models::Instant>, HttpErrorJson> parse_time_param(
    std::string_view name, const std::optional<std::string>& value);

// The window of the event routes: "start" and "end" read as above (under the
// names starttime and endtime, with their errors), and "limit" when it is a
// whole number (otherwise no limit). Thread-safe.
struct EventWindow {
  std::optional<tm_models::Instant> start, end;
  std::optional<std::uint64_t> limit;
};
std::expected<EventWindow, HttpErrorJson> parse_event_window(const Request& req);

}  // namespace tm_server::endpoints
