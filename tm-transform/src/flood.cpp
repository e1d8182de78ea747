/*
 * Closes short gaps between neighbouring events and trims overlaps. Bounds are put in order of
 * start, close_gaps adjusts neighbouring pairs in place, and build_result then drops emptied items
 * and settles the overlaps that remain. Data is compared only through a callback on event indices,
 * so the algorithm works on bounds alone; flood applies the outcome to whole events.
 */
#include "tm_transform/flood.hpp"

#include <algorithm>

#include "tm_platform/log.hpp"

namespace tm_transform {

using tm_models::Event;
using tm_models::i128;
using tm_models::Instant;
using tm_models::Span;

namespace {

constexpr const char* kTarget = "tm_transform::flood";
constexpr i128 kNs = 1'000'000'000;

Instant end_of(const EventBounds& e) { return e.timestamp.saturating_add(e.duration); }

// Floor of a span divided by two, to the nanosecond.
Span half_floor(Span gap) {
  // Division truncates toward zero, so an odd negative count needs one less: -3 gives -1, then -2.
  i128 n = gap.total_nanos();
  i128 h = n / 2;
  if (n % 2 != 0 && n < 0) --h;
  return Span::from_nanos_saturating(h);
}

// Visits each pair once from left to right; `b` as changed here is `a` of the next pair, so one
// stretch can absorb several events.
void close_gaps(std::vector<EventBounds>& events, Span pulsetime, const SameData& same_data) {
  // Events with different data that overlap by less than 100 ms are split at the middle like a
  // short gap; larger overlaps are left to build_result.
  const Span overlap_limit = Span::from_nanos(-100'000'000);
  bool warned_merged = false;
  bool warned_unmerged = false;
  for (std::size_t i = 1; i < events.size(); ++i) {
    EventBounds& a = events[i - 1];
    EventBounds& b = events[i];
    const Instant a_end = end_of(a);
    const Instant b_end = end_of(b);
    const Span gap = b.timestamp.since(a_end);
    const bool same = same_data(a.index, b.index);
    if (gap.is_negative() && same) {
      a.timestamp = std::min(a.timestamp, b.timestamp);
      const Instant joined_end = std::max(a_end, b_end);
      a.duration = joined_end.since(a.timestamp);
      // The emptied item is parked at the joined end, so the next gap is measured from there.
      b.timestamp = joined_end;
      b.duration = Span::zero();
      if (!warned_merged) {
        warned_merged = true;
        TM_WARN(kTarget,
                "Gap was of negative duration ({}s), but could be safely merged. This warning will only show "
                "once per batch.",
                iso8601_span(gap));
      }
    } else if (gap < overlap_limit && !same) {
      if (!warned_unmerged) {
        warned_unmerged = true;
        TM_WARN(kTarget,
                "Gap was of negative duration and could NOT be safely merged ({}s). This warning will only show "
                "once per batch.",
                iso8601_span(gap));
      }
    } else if (gap > overlap_limit && gap <= pulsetime) {
      if (same) {
        // The longer event survives, the earlier on a tie, which decides whose index is kept. With
        // `a` at 0-10 s and `b` at 12-15 s, `a` becomes 0-15 s and `b` is empty.
        if (a.duration >= b.duration) {
          a.duration = b_end.since(a.timestamp);
          b.timestamp = b_end;
          b.duration = Span::zero();
        } else {
          b.timestamp = a.timestamp;
          b.duration = b_end.since(a.timestamp);
          a.duration = Span::zero();
        }
      } else {
        // If `a` ends at 10 s and `b` starts at 13 s, both meet at 11.5 s; the end of `b` stays
        // fixed.
        const Instant meet = a_end.saturating_add(half_floor(gap));
        a.duration = meet.since(a.timestamp);
        b.timestamp = meet;
        b.duration = b_end.since(meet);
      }
    }
  }
}

std::vector<EventBounds> build_result(std::vector<EventBounds>& events, const SameData& same_data) {
  std::vector<EventBounds> out;
  out.reserve(events.size());
  for (EventBounds& c : events) {
    // Also drops events that arrived without a duration and were not extended.
    if (c.duration.is_negative() || c.duration.is_zero()) continue;
    const Instant c_end = end_of(c);
    // Repeats because trimming can remove the last kept event, and `c` must then be checked
    // against the one before it. Each round either finishes or shortens `out`.
    while (true) {
      if (out.empty()) {
        out.push_back(std::move(c));
        break;
      }
      EventBounds& p = out.back();
      const Instant p_end = end_of(p);
      if (p_end < c.timestamp) {
        out.push_back(std::move(c));
        break;
      }
      // Tested before the touching case, so stretches that merely touch also join when their data
      // is equal.
      if (same_data(p.index, c.index)) {
        p.duration = std::max(p_end, c_end).since(p.timestamp);
        break;
      }
      if (p_end == c.timestamp) {
        out.push_back(std::move(c));
        break;
      }
      // Overlap with different data: the earlier event yields.
      p.duration = c.timestamp.since(p.timestamp);
      if (!p.duration.is_negative() && !p.duration.is_zero()) {
        out.push_back(std::move(c));
        break;
      }
      out.pop_back();
    }
  }
  return out;
}

}  // namespace

std::string iso8601_span(Span span) {
  i128 n = span.total_nanos();
  if (n == 0) return "P0D";
  std::string out;
  if (n < 0) {
    out += '-';
    n = -n;
  }
  out += "PT";
  const i128 secs = n / kNs;
  unsigned frac = static_cast<unsigned>(n % kNs);
  // Whole seconds fit in 64 bits except for the negated minimum span.
  out += fmt::format("{}", static_cast<unsigned long long>(secs));
  if (frac != 0) {
    int width = 9;
    // Strips trailing zeros while tracking the width: 50,000,000 ns becomes 5 with width 2,
    // printed as ".05".
    while (frac % 10 == 0) {
      frac /= 10;
      --width;
    }
    out += fmt::format(".{:0{}}", frac, width);
  }
  out += 'S';
  return out;
}

std::vector<EventBounds> flood_items(std::vector<EventBounds> items, Span pulsetime, const SameData& same_data) {
  if (items.size() >= 2) {
    auto before = [](const EventBounds& x, const EventBounds& y) {
      if (x.timestamp != y.timestamp) return x.timestamp < y.timestamp;
      return x.duration < y.duration;
    };
    // Events come from the datastore newest first: strictly descending
    // bounds are put in order by reversing them (no two alike, so the
    // stable sort would give the same order).
    bool descending = true;
    for (std::size_t i = 1; i < items.size() && descending; ++i) descending = before(items[i], items[i - 1]);
    if (descending) std::reverse(items.begin(), items.end());
    else std::stable_sort(items.begin(), items.end(), before);
  }
  close_gaps(items, pulsetime, same_data);
  return build_result(items, same_data);
}

std::vector<Event> flood(std::vector<Event> events, Span pulsetime) {
  std::vector<EventBounds> items;
  items.reserve(events.size());
  for (std::size_t i = 0; i < events.size(); ++i) items.push_back({events[i].timestamp, events[i].duration, i});
  // The callback reads `events` by index, so nothing may be moved out of it until this call
  // returns.
  items = flood_items(std::move(items), pulsetime,
                      [&](std::size_t a, std::size_t b) { return tm_models::json_equal(events[a].data, events[b].data); });
  std::vector<Event> out;
  out.reserve(items.size());
  for (const EventBounds& it : items) {
    // An index occurs at most once in the result, so moving the event out is sound.
    Event& e = events[it.index];
    e.timestamp = it.timestamp;
    e.duration = it.duration;
    out.push_back(std::move(e));
  }
  return out;
}

}  // namespace tm_transform
