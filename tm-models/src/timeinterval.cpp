/*
 * Reads, writes and joins pairs of instants whose text form is two timestamps with a slash between
 * them. Reading from JSON goes through parse, which applies the strict timestamp reader to both
 * halves, and to_string writes the same shape with UTC offsets. The order of the two ends is taken
 * as given, so a reversed pair has a negative duration.
 */
#include "tm_models/timeinterval.hpp"

#include "tm_models/json_reader.hpp"
#include "tm_models/timestamp.hpp"
#include "tm_platform/log.hpp"

namespace tm_models {
namespace {

constexpr std::string_view kExpected =
    "an string in ISO timeinterval format (such as 2000-01-01T00:00:00+01:00/2001-02-02T01:01:01+01:00)";

// Escapes quotes and backslashes alone; other characters, control characters included, go into the
// message as they are.
std::string quote_text(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

}  // namespace

std::expected<TimeInterval, ParseError> TimeInterval::parse(std::string_view text) {
  auto slash = text.find('/');
  if (slash == std::string_view::npos || text.find('/', slash + 1) != std::string_view::npos)
    return std::unexpected(ParseError{});
  auto start = parse_rfc3339_strict(text.substr(0, slash));
  auto end = parse_rfc3339_strict(text.substr(slash + 1));
  if (!start || !end) return std::unexpected(ParseError{});
  return TimeInterval{*start, *end};
}

std::expected<TimeInterval, JsonError> TimeInterval::read(JsonReader& r) {
  auto s = r.read_string(kExpected);
  if (!s) return std::unexpected(s.error());
  auto ti = parse(*s);
  if (!ti) {
    TM_WARN("tm_models::timeinterval", "ParseError");
    return std::unexpected(r.fix(data_error("invalid value: string " + quote_text(*s) + ", expected " + std::string(kExpected))));
  }
  return *ti;
}

TimeInterval TimeInterval::from_event(const Event& e) { return {e.timestamp, e.calculate_endtime()}; }

std::string TimeInterval::to_string() const {
  std::string out;
  append_timestamp_offset(out, start);
  out.push_back('/');
  append_timestamp_offset(out, end);
  return out;
}

Span TimeInterval::duration() const { return end.since(start); }

std::optional<TimeInterval> TimeInterval::union_of(const TimeInterval& a, const TimeInterval& b) {
  // The comparisons are strict, so intervals that merely touch are joined: 10:00 to 11:00 and
  // 11:00 to 12:00 give 10:00 to 12:00.
  if (a.end < b.start || b.end < a.start) return std::nullopt;
  return TimeInterval{std::min(a.start, b.start), std::max(a.end, b.end)};
}

}  // namespace tm_models
