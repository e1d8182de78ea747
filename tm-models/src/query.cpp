/*
 * Reads a Query straight from JSON text without building a tree first. The input may be an object
 * with named fields or an array holding the same two fields in order. Opening the container,
 * reading its body, finishing it and checking for trailing text happen in that sequence on one
 * reader, whose cursor they share.
 */
#include "tm_models/query.hpp"

#include "tm_models/field_readers.hpp"
#include "tm_models/json_reader.hpp"

namespace tm_models {
namespace {

std::expected<std::vector<TimeInterval>, JsonError> read_periods(JsonReader& r) {
  return read_sequence(r, [](JsonReader& rr) { return TimeInterval::read(rr); });
}

std::expected<std::vector<std::string>, JsonError> read_lines(JsonReader& r) {
  return read_sequence(r, read_string_field);
}

}  // namespace

std::expected<Query, JsonError> Query::deserialize(std::string_view text) {
  JsonReader r(text);
  auto shape = r.begin("struct Query");
  if (!shape) return std::unexpected(shape.error());
  // Wrapped in a lambda so that its early error returns still reach r.finish(), which takes the
  // body's result together with the shape that was opened.
  auto body = [&]() -> std::expected<Query, JsonError> {
    Query q;
    bool first = true;
    if (*shape == JsonReader::Shape::Seq) {
      auto more = r.next_element(first);
      if (!more) return std::unexpected(more.error());
      if (!*more) return std::unexpected(invalid_length(0, "struct Query with 2 elements"));
      auto p = read_periods(r);
      if (!p) return std::unexpected(p.error());
      q.timeperiods = std::move(*p);
      // Uses the same first flag, now false, so a comma is required before the second element.
      more = r.next_element(first);
      if (!more) return std::unexpected(more.error());
      if (!*more) return std::unexpected(invalid_length(1, "struct Query with 2 elements"));
      auto l = read_lines(r);
      if (!l) return std::unexpected(l.error());
      q.query = std::move(*l);
      return q;
    }
    bool seen_p = false, seen_q = false;
    while (true) {
      auto key = r.next_key(first);
      if (!key) return std::unexpected(key.error());
      if (!*key) break;
      if (**key == "timeperiods") {
        // Checked before the value is read, while at_key() still refers to this key.
        if (seen_p) return std::unexpected(r.at_key(duplicate_field("timeperiods")));
        seen_p = true;
        auto p = read_periods(r);
        if (!p) return std::unexpected(p.error());
        q.timeperiods = std::move(*p);
      } else if (**key == "query") {
        if (seen_q) return std::unexpected(r.at_key(duplicate_field("query")));
        seen_q = true;
        auto l = read_lines(r);
        if (!l) return std::unexpected(l.error());
        q.query = std::move(*l);
      } else if (auto s = r.skip_value(); !s) {
        // Unknown keys are allowed, but their values must still be valid JSON.
        return std::unexpected(s.error());
      }
    }
    // Both fields are required, though either order works; if both are absent, timeperiods is the
    // one reported.
    if (!seen_p) return std::unexpected(missing_field("timeperiods"));
    if (!seen_q) return std::unexpected(missing_field("query"));
    return q;
  };
  auto q = r.finish(*shape, body());
  if (!q) return q;
  if (auto end = r.end(); !end) return std::unexpected(end.error());
  return q;
}

}  // namespace tm_models
