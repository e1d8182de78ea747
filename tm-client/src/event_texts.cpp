/*
 * Reads a reply's events while leaving the `data` objects as JSON text. A quick scan takes the
 * usual shape and cuts views out of the body itself; when it declines, the full reader parses the
 * same body and the data is written into a new buffer. Either way `text` owns the characters that
 * the views in `events` point into, so it has to live as long as they are used.
 */
#include "tm_client/event_texts.hpp"

#include <utility>

#include "codecs.hpp"
#include "tm_models/event.hpp"
#include "tm_models/field_readers.hpp"
#include "tm_models/json.hpp"
#include "tm_models/json_reader.hpp"

namespace tm_client {
namespace {

using tm_models::JsonReader;

// The usual reply (a sequence of objects with plain keys, each field once)
// read without building data values; nullopt for anything else, which the
// full reader then reads or refuses with its own error.
std::optional<std::vector<EventTexts::Item>> scan_list(std::string_view body) {
  JsonReader r(body);
  auto list = r.begin_seq_only("a sequence");
  if (!list) return std::nullopt;
  std::vector<EventTexts::Item> out;
  bool first = true;
  for (;;) {
    auto more = r.next_element(first);
    if (!more) return std::nullopt;
    if (!*more) break;
    auto c = r.peek_ws();
    if (!c || *c != '{') return std::nullopt;
    auto shape = r.begin_map_only("struct Event");
    if (!shape) return std::nullopt;
    EventTexts::Item item;
    bool seen_id = false, seen_ts = false, seen_dur = false, seen_data = false;
    bool first_key = true;
    // True means that the object ended normally, false that the scan gives up.
    auto fields = [&]() -> bool {
      for (;;) {
        auto key = r.next_raw_key(first_key);
        if (!key) return false;
        if (!*key) return true;
        if ((*key)->escaped) return false;
        const std::string_view k = (*key)->text;
        if (k == "id") {
          // exchange() hands back the old flag, so a second "id" is turned down here.
          if (std::exchange(seen_id, true)) return false;
          auto null = r.read_null_if_present();
          if (!null) return false;
          if (!*null) {
            auto v = r.read_i64("i64");
            if (!v) return false;
            item.id = *v;
          }
        } else if (k == "timestamp") {
          if (std::exchange(seen_ts, true)) return false;
          auto t = tm_models::read_timestamp_field(r);
          if (!t) return false;
          item.timestamp = *t;
        } else if (k == "duration") {
          if (std::exchange(seen_dur, true)) return false;
          auto s = r.read_f64("f64");
          if (!s) return false;
          auto d = tm_models::duration_from_secs_f64(*s);
          if (!d) return false;
          item.duration = *d;
        } else if (k == "data") {
          if (std::exchange(seen_data, true)) return false;
          auto open = r.peek_ws();
          if (!open || *open != '{') return false;
          // Taken at the opening brace, so the view runs from '{' to its matching '}' with the
          // sender's own spacing.
          const std::size_t from = r.index();
          if (!r.skip_value()) return false;
          item.data = body.substr(from, r.index() - from);
        } else if (!r.skip_value()) {
          return false;
        }
      }
    };
    const bool ok = fields();
    if (!r.finish(*shape, JsonReader::Result<void>{}) || !ok) return std::nullopt;
    // A missing id or duration keeps the item's default; a missing timestamp or data goes to the
    // full reader.
    if (!seen_ts || !seen_data) return std::nullopt;
    out.push_back(item);
  }
  if (!r.finish(*list, JsonReader::Result<void>{})) return std::nullopt;
  if (!r.end()) return std::nullopt;
  return out;
}

}  // namespace

std::expected<EventTexts, tm_models::JsonError> read_event_texts(std::string body) {
  EventTexts texts;
  // On the heap because the views hold addresses: moving the pointer leaves the characters in
  // place, while moving a short std::string would not.
  auto owned = std::make_shared<std::string>(std::move(body));
  if (auto items = scan_list(*owned)) {
    texts.text = std::move(owned);
    texts.events = std::move(*items);
    return texts;
  }
  auto events = read_events(*owned);
  if (!events) return std::unexpected(std::move(events.error()));
  // Read the general way: the data written out compactly, one after another.
  auto written = std::make_shared<std::string>();
  // Offsets, not views, while the buffer grows, since growth may move its characters. Data of `{}`
  // and `{"a":1}` gives ends 2 and 9, so the second view starts at 2 and is 7 long.
  std::vector<std::size_t> ends;
  for (const auto& e : *events) {
    tm_models::write_json(*written, e.data);
    ends.push_back(written->size());
  }
  std::size_t from = 0;
  for (std::size_t i = 0; i < events->size(); ++i) {
    const auto& e = (*events)[i];
    texts.events.push_back({e.id, e.timestamp, e.duration, std::string_view(*written).substr(from, ends[i] - from)});
    from = ends[i];
  }
  texts.text = std::move(written);
  return texts;
}

}  // namespace tm_client
