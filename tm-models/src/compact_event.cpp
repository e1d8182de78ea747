#include "tm_models/compact_event.hpp"

#include <cstdlib>

#include "event_text.hpp"
#include "tm_models/number_text.hpp"
#include "tm_models/timestamp.hpp"

namespace tm_models {

namespace {

Json parse_data(const std::string& text) {
  auto v = parse_json(text);
  // The text is write_json's own output of an object; anything else is a
  // fault of the code that built this event.
  if (!v || !v->is_object()) std::abort();
  return std::move(*v);
}

}  // namespace

Event CompactEvent::expand() const {
  Event e;
  e.id = id;
  e.timestamp = timestamp;
  e.duration = duration;
  e.data = parse_data(data_text);
  return e;
}

Event CompactEvent::take() {
  Event e = expand();
  std::string().swap(data_text);
  return e;
}

CompactEvent CompactEvent::from_event(const Event& e) {
  CompactEvent c;
  c.id = e.id;
  c.timestamp = e.timestamp;
  c.duration = e.duration;
  c.data_text.clear();
  write_json(c.data_text, e.data);
  return c;
}

void CompactEvent::serialize_json(std::string& out) const {
  detail::append_event_head(out, id, timestamp, duration);
  out += data_text;
  out.push_back('}');
}

bool compact_data_equal(const std::string& a, const std::string& b) {
  if (a == b) return true;
  // Only a zero double can be json_equal to a value written differently.
  if (a.find("0.0") == std::string::npos || b.find("0.0") == std::string::npos) return false;
  return json_equal(parse_data(a), parse_data(b));
}

}  // namespace tm_models
