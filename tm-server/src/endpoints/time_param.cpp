/*
 * Reads the time and limit parameters of event requests. parse_event_window fetches the query
 * values and passes both times through parse_time_param, which logs a bad one and turns it into a
 * 400 reply.
 */
#include "tm_server/endpoints/time_param.hpp"

#include <fmt/format.h>

#include "tm_models/timestamp.hpp"
#include "tm_platform/log.hpp"
#include "tm_server/endpoints/params.hpp"

namespace tm_server::endpoints {

std::expected<std::optional<tm_models::Instant>, HttpErrorJson> parse_time_param(
    std::string_view name, const std::optional<std::string>& value) {
  // An absent parameter is a success holding an empty optional, so callers can tell "no bound"
  // from a bad value.
  if (!value) return std::optional<tm_models::Instant>();
  // The reader needs the 19 bytes of date and time before anything else.
  auto t = value->size() < 19 ? std::unexpected(tm_models::TimestampError::PrematureEnd)
                              : tm_models::parse_rfc3339_strict(*value);
  // A bare date such as "2024-01-01" has 10 bytes and ends up here as PrematureEnd.
  if (!t) {
    auto m = fmt::format("Failed to parse {}, datetime needs to be in rfc3339 format: {}", name,
                         tm_models::timestamp_error_text(t.error()));
    TM_WARN("tm_server::endpoints::bucket", "{}", m);
    return std::unexpected(HttpErrorJson{400, std::move(m)});
  }
  // A well-formed time may still not fit: signed 64-bit nanoseconds reach about 292 years either
  // side of 1970, so one in the year 2300 is refused.
  if (!t->unix_nanos_i64()) {
    auto m = fmt::format("{} {} is outside the supported range (1677-2262)", name, *value);
    TM_WARN("tm_server::endpoints::bucket", "{}", m);
    return std::unexpected(HttpErrorJson{400, std::move(m)});
  }
  return std::optional<tm_models::Instant>(*t);
}

std::expected<EventWindow, HttpErrorJson> parse_event_window(const Request& req) {
  // The start is checked first, so when both times are bad the reply names only "starttime". The
  // order of the two times is not compared here.
  EventWindow w;
  auto start = parse_time_param("starttime", req.query("start"));
  if (!start) return std::unexpected(std::move(start.error()));
  auto end = parse_time_param("endtime", req.query("end"));
  if (!end) return std::unexpected(std::move(end.error()));
  w.start = *start;
  w.end = *end;
  if (auto l = req.query("limit")) w.limit = parse_u64_param(*l);
  return w;
}

}  // namespace tm_server::endpoints
