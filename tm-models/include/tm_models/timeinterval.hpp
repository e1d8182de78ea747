// A pair of instants written "start/end", used for query periods.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "tm_models/event.hpp"
#include "tm_models/json.hpp"
#include "tm_models/time.hpp"

namespace tm_models {

class JsonReader;

// The only error of TimeInterval::parse; its text is "ParseError".
struct ParseError {
  std::string_view text() const { return "ParseError"; }
};

struct TimeInterval {
  Instant start;
  Instant end;  // may precede start

  // Exactly one "/" between two strict RFC 3339 date-times, converted to UTC.
  static std::expected<TimeInterval, ParseError> parse(std::string_view text);
  // A JSON string in the text form; logs "ParseError" at warn under
  // tm_models::timeinterval before failing on an unparsable one.
  static std::expected<TimeInterval, JsonError> read(JsonReader& r);
  static TimeInterval from_event(const Event& e);

  // "2024-05-01T00:00:00+00:00/2024-05-02T00:00:00.500+00:00"
  std::string to_string() const;
  // end - start, exact; negative when end precedes start.
  Span duration() const;
  // The joined interval when the two overlap or touch, else nullopt.
  static std::optional<TimeInterval> union_of(const TimeInterval& a, const TimeInterval& b);

  friend bool operator==(const TimeInterval&, const TimeInterval&) = default;
};

}  // namespace tm_models
