// Small builders for test events.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "tm_models/event.hpp"
#include "tm_models/json.hpp"
#include "tm_models/timestamp.hpp"

namespace tm_transform::testing {

// Builds events and JSON from text for the tests and turns events back into text for comparison.
// Text that does not parse throws std::runtime_error, so a bad literal ends the test instead of
// comparing wrong values. The event builder relies on both parsers, and the list form of show on
// the single one.
inline tm_models::Instant at(std::string_view text) {
  auto t = tm_models::parse_timestamp(text);
  if (!t) throw std::runtime_error("bad test timestamp");
  return *t;
}

inline tm_models::Json data(std::string_view text) {
  auto j = tm_models::parse_json(text);
  if (!j) throw std::runtime_error("bad test json");
  return *j;
}

// An event at `ts` lasting `dur_ns` nanoseconds with data parsed from `json`.
inline tm_models::Event ev(std::string_view ts, std::int64_t dur_ns, std::string_view json = "{}",
                           std::optional<std::int64_t> id = std::nullopt) {
  // dur_ns is not checked, so tests can build events of zero or negative length.
  tm_models::Event e;
  e.id = id;
  e.timestamp = at(ts);
  e.duration = tm_models::Span::from_nanos(dur_ns);
  e.data = data(json);
  return e;
}

constexpr std::int64_t kSec = 1'000'000'000;
constexpr std::int64_t kMs = 1'000'000;

// "ts+dur data" for readable failure output and whole-list comparisons.
inline std::string show(const tm_models::Event& e) {
  std::string s = tm_models::timestamp_text(e.timestamp);
  s += " ";
  s += std::to_string(static_cast<long long>(e.duration.total_nanos()));
  s += "ns ";
  s += tm_models::to_json_text(e.data);
  // The id is part of the text when set, so events that differ only in id compare as different.
  if (e.id) s += " #" + std::to_string(*e.id);
  return s;
}

inline std::vector<std::string> show(const std::vector<tm_models::Event>& es) {
  std::vector<std::string> out;
  for (const auto& e : es) out.push_back(show(e));
  return out;
}

}  // namespace tm_transform::testing
