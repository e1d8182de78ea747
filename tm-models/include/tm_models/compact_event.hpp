// An event whose data stays the compact JSON text it was read as, so a long
// event list costs about its text, not a tree of values per event. The data
// is parsed only by whoever needs its members.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "tm_models/event.hpp"

namespace tm_models {

struct CompactEvent {
  std::optional<std::int64_t> id;
  Instant timestamp;
  Span duration;
  // Exactly what write_json writes for the data object (no whitespace, keys
  // in byte order, numbers by kind), so it is written out unchanged.
  std::string data_text = "{}";

  // The event with its data as a value (parses the text; the text is never
  // malformed as it came from write_json or was checked to equal its output).
  Event expand() const;
  // The same, the text spent.
  Event take();
  // An event kept compactly (writes its data).
  static CompactEvent from_event(const Event& e);

  Instant calculate_endtime() const { return timestamp.saturating_add(duration); }
  // The bytes Event::serialize_json writes for expand().
  void serialize_json(std::string& out) const;
};

// Whether two compact data texts hold equal data by json_equal (numbers by
// kind). Equal texts always are; different texts are too only when a zero
// is written once as 0.0 and once as -0.0, which this checks by parsing.
bool compact_data_equal(const std::string& a, const std::string& b);

}  // namespace tm_models
