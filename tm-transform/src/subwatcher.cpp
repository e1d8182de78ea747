/*
 * Copies chosen fields from sub events onto the base events they overlap, splitting a base event
 * wherever the sub event in charge changes. Base events are visited in start order while a cursor,
 * a set of active sub events and a heap ordered by end time track which sub events can still
 * matter. Results go into one slot per base event, so the output follows the input order of the
 * base list. A quoting helper renders a bad conflict setting for the error message.
 */
#include "tm_transform/subwatcher.hpp"

#include <algorithm>
#include <numeric>
#include <queue>
#include <set>

#include <fmt/format.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

namespace tm_transform {

using tm_models::Event;
using tm_models::Instant;
using tm_models::Json;

namespace {

bool shown_as_is(UChar32 c) {
  // Tested first because the plain space is itself in the space separator category refused below.
  if (c == ' ') return true;
  if (u_hasBinaryProperty(c, UCHAR_GRAPHEME_EXTEND)) return false;
  switch (u_charType(c)) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_SURROGATE:
    case U_PRIVATE_USE_CHAR:
    case U_UNASSIGNED:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
    case U_SPACE_SEPARATOR:
      return false;
    default:
      return true;
  }
}

struct Sub {
  Instant start;
  Instant end;
  // Points into the caller's sub list, which must not be changed or reordered while this is in
  // use.
  const Json* data;
};

}  // namespace

std::string quoted_text(std::string_view text) {
  std::string out = "\"";
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  // ICU indexes with 32-bit signed integers, so longer text is cut off at that limit.
  const int32_t n = static_cast<int32_t>(std::min<std::size_t>(text.size(), INT32_MAX));
  int32_t i = 0;
  while (i < n) {
    const int32_t begin = i;
    UChar32 c;
    U8_NEXT(s, i, n, c);
    if (c < 0) {  // invalid bytes show as the replacement character
      out += "\xEF\xBF\xBD";
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\t': out += "\\t"; continue;
      case '\r': out += "\\r"; continue;
      case '\n': out += "\\n"; continue;
      case 0: out += "\\0"; continue;
      default: break;
    }
    if (shown_as_is(c)) {
      out.append(text.substr(static_cast<std::size_t>(begin), static_cast<std::size_t>(i - begin)));
    } else {
      out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c));
    }
  }
  out += '"';
  return out;
}

std::expected<std::vector<Event>, std::string> merge_subwatcher_fields(std::vector<Event> base, std::vector<Event> sub,
                                                                      const std::vector<std::string>& fields,
                                                                      std::string_view conflict) {
  bool sub_wins;
  // The setting is checked before the early return, so a bad value is an error even when there is
  // nothing to merge.
  if (conflict == "sub_wins") sub_wins = true;
  else if (conflict == "base_wins") sub_wins = false;
  else return std::unexpected(fmt::format("conflict must be 'base_wins' or 'sub_wins', got {}", quoted_text(conflict)));

  if (fields.empty() || sub.empty()) return base;

  std::stable_sort(sub.begin(), sub.end(), [](const Event& a, const Event& b) { return a.timestamp < b.timestamp; });
  std::vector<Sub> subs;
  subs.reserve(sub.size());
  // Taken after the sort, since sorting would move the data these pointers refer to.
  for (const Event& e : sub) subs.push_back({e.timestamp, e.calculate_endtime(), &e.data});

  std::vector<std::size_t> order(base.size());
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return base[a].timestamp < base[b].timestamp; });

  std::vector<std::vector<Event>> slots(base.size());
  std::size_t cursor = 0;
  std::set<std::size_t> active;
  using HeapEntry = std::pair<Instant, std::size_t>;
  std::priority_queue<HeapEntry, std::vector<HeapEntry>, std::greater<>> heap;
  std::vector<std::size_t> overlaps;
  std::vector<Instant> bounds;

  for (std::size_t bi : order) {
    Event& b = base[bi];
    const Instant s = b.timestamp;
    const Instant e = b.calculate_endtime();
    while (cursor < subs.size() && subs[cursor].start <= s) {
      active.insert(cursor);
      heap.emplace(subs[cursor].end, cursor);
      ++cursor;
    }
    // Base starts never go down, so a sub event that ended by s cannot overlap a later base event
    // either.
    while (!heap.empty() && heap.top().first <= s) {
      active.erase(heap.top().second);
      heap.pop();
    }
    overlaps.clear();
    bounds.assign({s, e});
    auto consider = [&](std::size_t k) {
      const Instant os = std::max(s, subs[k].start);
      const Instant oe = std::min(e, subs[k].end);
      // The strict test leaves out sub events that merely touch the base event or have no length.
      // A zero-length base event therefore has no overlaps and passes through unchanged.
      if (os < oe) {
        overlaps.push_back(k);
        bounds.push_back(os);
        bounds.push_back(oe);
      }
    };
    for (std::size_t k : active) consider(k);
    // These start inside the base event. The cursor stays put, because later base events may need
    // them too.
    for (std::size_t k = cursor; k < subs.size() && subs[k].start < e; ++k) consider(k);

    if (overlaps.empty()) {
      slots[bi].push_back(std::move(b));
      continue;
    }
    std::sort(bounds.begin(), bounds.end());
    // Base 0-10 with subs 2-6 and 4-8 gives cuts at 0, 2, 4, 6, 8 and 10. Between two neighbouring
    // cuts a sub event covers either the whole stretch or none of it.
    bounds.erase(std::unique(bounds.begin(), bounds.end()), bounds.end());
    std::vector<Event>& pieces = slots[bi];
    for (std::size_t p = 1; p < bounds.size(); ++p) {
      const Instant a = bounds[p - 1];
      const Instant z = bounds[p];
      const Sub* winner = nullptr;
      for (std::size_t k : overlaps) {
        const Sub& c = subs[k];
        if (!(c.start < z && c.end > a)) continue;
        // The latest start wins, then the latest end; on a full tie the earlier one in sorted
        // order stays. In the example above the second sub wins from 4 to 8.
        if (!winner || c.start > winner->start || (c.start == winner->start && c.end > winner->end)) winner = &c;
      }
      Event piece;
      piece.id = b.id;
      piece.timestamp = a;
      piece.duration = z.since(a);
      piece.data = b.data;
      if (winner && winner->data->is_object()) {
        const auto& wd = winner->data->get_ref<const Json::object_t&>();
        for (const auto& f : fields) {
          auto it = wd.find(f);
          // A field the winner lacks is not looked for in the other overlapping sub events.
          if (it == wd.end()) continue;
          if (sub_wins || !piece.data.contains(f)) piece.data[f] = it->second;
        }
      }
      // Cuts that made no difference to the data are undone, so 4-6 and 6-8 become one piece
      // again.
      if (!pieces.empty() && pieces.back().calculate_endtime() == a &&
          tm_models::json_equal(pieces.back().data, piece.data)) {
        pieces.back().duration = pieces.back().duration.saturating_add(piece.duration);
      } else {
        pieces.push_back(std::move(piece));
      }
    }
  }

  std::vector<Event> out;
  out.reserve(base.size());
  for (auto& slot : slots) {
    for (auto& ev : slot) out.push_back(std::move(ev));
  }
  return out;
}

}  // namespace tm_transform
