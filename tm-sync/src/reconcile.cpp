#include "reconcile.hpp"

#include <algorithm>
#include <deque>
#include <optional>
#include <thread>
#include <unordered_map>
#include <vector>

#include "tm_models/json.hpp"
#include "tm_models/timestamp.hpp"
#include "tm_platform/fatal.hpp"
#include "tm_platform/log.hpp"

namespace tm_sync {

using tm_models::Event;
using tm_models::Instant;
using tm_models::Span;

namespace {

constexpr std::string_view kTarget = "tm_sync::sync";
constexpr std::int64_t kWindowSeconds = 604800;

// An event's start and length as seen through the window [w, r]: events are
// matched by their clipped extent, so a copy that was cut at the resume
// point of an earlier pass still meets its grown source.
struct Key {
  Instant start;
  std::int64_t duration_nanos = 0;
  friend bool operator==(const Key&, const Key&) = default;
};

// Events starting at R itself take part: the destination's newest event
// starts there when it has no duration (the current state of a watcher),
// and an edit of it must replace it, not arrive beside it. The same key
// comes out for an event whole and clipped to the window.
std::optional<Key> window_key(const WindowEvent& e, Instant w, Instant r) {
  Instant start = std::max(e.timestamp, w);
  if (start > r) return std::nullopt;
  Instant end = std::min(e.timestamp.saturating_add(e.duration), r);
  Span d = end > start ? end.since(start) : Span::zero();
  return Key{start, d.nanos_i64().value_or(0)};
}

bool key_less(const Key& a, const Key& b) {
  if (a.start != b.start) return a.start < b.start;
  return a.duration_nanos < b.duration_nanos;
}

// Equal data (numbers by kind). The texts are nearly always written alike
// when equal; only differing ones are parsed and compared as values.
bool data_equal(std::string_view a, std::string_view b) {
  if (a == b) return true;
  auto x = tm_models::parse_json(a);
  auto y = tm_models::parse_json(b);
  return x && y && tm_models::json_equal(*x, *y);
}

// -0.0 as 0.0 throughout, so that values equal by json_equal write alike.
void zero_signs(tm_models::Json& v) {
  if (v.is_number_float()) {
    if (v.get<double>() == 0.0) v = 0.0;
  } else if (v.is_structured()) {
    for (auto& member : v) zero_signs(member);
  }
}

// A text that two data texts share exactly when data_equal holds: the value
// written compactly (keys in order, numbers by kind and in their shortest
// form); a text that cannot be read stands for itself alone.
std::string match_key(std::string_view text) {
  auto v = tm_models::parse_json(text);
  if (!v) {
    // Appended, not `"\x01" + std::string(text)`: optimised, GCC 12 reports
    // a false -Wrestrict inside std::string for that form.
    std::string alone(1, '\x01');
    alone += text;
    return alone;
  }
  zero_signs(*v);
  std::string out;
  tm_models::write_json(out, *v);
  return out;
}

// Pairs the source events of one key with the destination's: each source
// event, in order, takes the first destination event not taken yet whose
// data is equal. Returns the source events left without one (their
// indices) and marks the destination events taken. A group of one on each
// side is compared directly; larger ones through a map from data to the
// destination events in order, so a group costs about its size.
std::vector<std::size_t> match_group(const std::vector<const WindowEvent*>& src,
                                     const std::vector<const WindowEvent*>& dst, std::vector<bool>& taken) {
  std::vector<std::size_t> unmatched;
  if (src.size() == 1 && dst.size() == 1) {
    if (data_equal(src[0]->data, dst[0]->data)) taken[0] = true;
    else unmatched.push_back(0);
    return unmatched;
  }
  std::unordered_map<std::string, std::deque<std::size_t>> free_by_data;
  free_by_data.reserve(dst.size());
  for (std::size_t i = 0; i < dst.size(); ++i) free_by_data[match_key(dst[i]->data)].push_back(i);
  for (std::size_t i = 0; i < src.size(); ++i) {
    auto it = free_by_data.find(match_key(src[i]->data));
    if (it == free_by_data.end() || it->second.empty()) {
      unmatched.push_back(i);
      continue;
    }
    taken[it->second.front()] = true;
    it->second.pop_front();
  }
  return unmatched;
}

// The window's events with their keys, sorted by key and, within a key, in
// fetch order. A week holds tens of thousands of events, nearly every key
// once: one sorted list costs far less than a container per key.
struct Grouped {
  EventWindow window;
  std::vector<std::pair<Key, std::uint32_t>> order;  // key, index into window.events

  Grouped(EventWindow fetched, Instant w, Instant r) : window(std::move(fetched)) {
    const auto& events = window.events;
    order.reserve(events.size());
    for (std::uint32_t i = 0; i < events.size(); ++i)
      if (auto k = window_key(events[i], w, r)) order.emplace_back(*k, i);
    std::stable_sort(order.begin(), order.end(), [](const auto& a, const auto& b) { return key_less(a.first, b.first); });
  }
  // End of the run of equal keys that starts at `at`.
  std::size_t run_end(std::size_t at) const {
    std::size_t end = at + 1;
    while (end < order.size() && order[end].first == order[at].first) ++end;
    return end;
  }
  const WindowEvent& at(std::size_t i) const { return window.events[order[i].second]; }
};

// A source event of the window as stored, for inserting it: one cut at a
// bound of the window is read again whole by its id.
TextResult<Event> whole_event(const AccessMethod& source, const std::string& source_id, const WindowEvent& e,
                              Instant w, Instant r) {
  if (e.id && (e.timestamp == w || e.timestamp.saturating_add(e.duration) == r)) return source.get_event(source_id, *e.id);
  auto data = tm_models::parse_json(e.data);
  if (!data || !data->is_object()) return std::unexpected(std::string("unreadable event data in the window"));
  Event out;
  out.id = e.id;
  out.timestamp = e.timestamp;
  out.duration = e.duration;
  out.data = std::move(*data);
  return out;
}

}  // namespace

TextResult<ReconcileCounts> reconcile_edited_events(const AccessMethod& source, const std::string& source_id,
                                                    const AccessMethod& destination, const std::string& dest_id,
                                                    Instant resume_at) {
  const Instant w = resume_at.saturating_sub(Span::seconds(kWindowSeconds));
  // The two stores are read at once: one side's rows come while the other
  // writes or reads its own. The reader thread is joined before either is used.
  std::optional<TextResult<EventWindow>> src;
  std::optional<TextResult<EventWindow>> dst;
  {
    std::jthread reader([&] {
      tm_platform::set_thread_name("tm-sync-window");
      src = source.get_event_window(source_id, w, resume_at);
    });
    dst = destination.get_event_window(dest_id, w, resume_at);
  }
  if (!*src) return std::unexpected(src->error());
  if (!*dst) return std::unexpected(dst->error());
  Grouped src_side(std::move(**src), w, resume_at);
  Grouped dst_side(std::move(**dst), w, resume_at);

  ReconcileCounts counts;
  std::size_t d = 0;
  for (std::size_t s = 0; s < src_side.order.size();) {
    const std::size_t s_end = src_side.run_end(s);
    const Key& key = src_side.order[s].first;
    while (d < dst_side.order.size() && key_less(dst_side.order[d].first, key)) d = dst_side.run_end(d);
    if (d >= dst_side.order.size() || !(dst_side.order[d].first == key)) {
      s = s_end;  // no destination event with this start and length: nothing to repair
      continue;
    }
    const std::size_t d_end = dst_side.run_end(d);
    std::vector<const WindowEvent*> group_dst, group_src;
    for (std::size_t i = d; i < d_end; ++i) group_dst.push_back(&dst_side.at(i));
    for (std::size_t i = s; i < s_end; ++i) group_src.push_back(&src_side.at(i));
    std::vector<bool> taken(group_dst.size(), false);
    const auto unmatched = match_group(group_src, group_dst, taken);

    std::vector<Event> corrected;
    for (std::size_t i : unmatched) {
      auto whole = whole_event(source, source_id, *group_src[i], w, resume_at);
      if (!whole) return std::unexpected(whole.error());
      whole->id.reset();
      corrected.push_back(std::move(*whole));
    }
    std::vector<const WindowEvent*> remaining;
    for (std::size_t i = 0; i < group_dst.size(); ++i)
      if (!taken[i]) remaining.push_back(group_dst[i]);
    const bool changed = !corrected.empty() || !remaining.empty();
    if (!corrected.empty()) {
      auto n = static_cast<std::int64_t>(corrected.size());
      if (auto r = destination.insert_events(dest_id, std::move(corrected)); !r) return std::unexpected(r.error());
      counts.inserted += n;
    }
    std::vector<std::int64_t> stale;
    for (const auto* de : remaining)
      if (de->id) stale.push_back(*de->id);
    if (!stale.empty()) {
      auto n = static_cast<std::int64_t>(stale.size());
      if (auto r = destination.delete_events(dest_id, std::move(stale)); !r) return std::unexpected(r.error());
      counts.deleted += n;
    }
    if (changed) TM_INFO(kTarget, "   ~ Reconciled edited event at {}", tm_models::timestamp_text(key.start));
    s = s_end;
    d = d_end;
  }
  return counts;
}

}  // namespace tm_sync
