// The event: from this instant, for this long, the user was doing this.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "tm_models/json.hpp"
#include "tm_models/time.hpp"

namespace tm_platform {
class BufferedWriter;
}

namespace tm_models {

class JsonReader;

struct Event {
  std::optional<std::int64_t> id;  // row id; absent on events never stored
  Instant timestamp;
  Span duration;
  Json data = Json::object();  // always an object

  // timestamp + duration; saturates at the ends of the instant range.
  Instant calculate_endtime() const;

  // Equal timestamp, duration and data (numbers by kind); id is ignored.
  friend bool operator==(const Event& a, const Event& b);

  // Appends {"id":…,"timestamp":…,"duration":…,"data":{…}}.
  void serialize_json(std::string& out) const;
  std::string to_json() const;
  // The event as an object value (keys then in byte order).
  Json serialize_value() const;
  // The serialize_json text, straight into an export file's writer.
  std::error_code serialize_export(tm_platform::BufferedWriter& w) const;

  // Reads an event in map or sequence form from a whole text.
  static std::expected<Event, JsonError> deserialize(std::string_view text);
  // Reads one event at the reader's position (part of a larger document).
  static std::expected<Event, JsonError> read(JsonReader& r);
  // Reads an event from a parsed object or array value; errors carry no position.
  static std::expected<Event, JsonError> from_value(const Json& v);
};

// A strict list: the first bad element fails the whole list.
std::expected<std::vector<Event>, JsonError> deserialize_event_list(std::string_view text);
std::expected<std::vector<Event>, JsonError> read_event_list(JsonReader& r);

// The duration field: round(s * 1e9) nanoseconds; refuses non-finite values
// and |n| > 2^63 with "duration {} s is not finite or out of range (at most
// ±9223372037 s)".
std::expected<Span, std::string> duration_from_secs_f64(double s);
// Seconds as a double; spans beyond 64-bit nanoseconds convert from their
// seconds and nanoseconds instead.
double duration_as_secs_f64(Span d);
// The duration as a JSON number in its shortest form ("5.0", "1e-9").
void append_duration(std::string& out, Span d);

}  // namespace tm_models
