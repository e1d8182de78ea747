// Windows of whole events, for stores read the general way.
#include <memory>

#include "accessmethod.hpp"
#include "tm_models/json.hpp"

namespace tm_sync {

// The texts are joined completely before any view is taken, because appending can move the
// string's buffer. Data of 2 and 7 bytes gives ends 2 and 9, so the second view is substr(2, 7).
EventWindow window_of_events(const std::vector<tm_models::Event>& events) {
  auto text = std::make_shared<std::string>();
  std::vector<std::size_t> ends;
  ends.reserve(events.size());
  for (const auto& e : events) {
    tm_models::write_json(*text, e.data);
    ends.push_back(text->size());
  }
  EventWindow window;
  window.events.reserve(events.size());
  const std::string_view all(*text);
  std::size_t from = 0;
  for (std::size_t i = 0; i < events.size(); ++i) {
    const auto& e = events[i];
    window.events.push_back({e.id, e.timestamp, e.duration, all.substr(from, ends[i] - from)});
    from = ends[i];
  }
  // Moving the pointer leaves the string in place, so the views stay valid while the window holds
  // it.
  window.storage = std::move(text);
  return window;
}

}  // namespace tm_sync
