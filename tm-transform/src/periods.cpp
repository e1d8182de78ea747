/*
 * Does set arithmetic on time periods: joins two lists into merged stretches, cuts events down to
 * filter periods, and fills the gaps of one list from another. Each sweep works on lists in start
 * order and only moves forward. The intersection runs on bare bounds that carry an index back to
 * the source event, so event data is copied just for the pieces that come out.
 */
#include "tm_transform/periods.hpp"

#include <algorithm>
#include <optional>

#include "tm_models/timeinterval.hpp"

namespace tm_transform {

using tm_models::Event;
using tm_models::Instant;
using tm_models::Span;
using tm_models::TimeInterval;

namespace {

void sort_by_start(std::vector<Event>& events) {
  std::stable_sort(events.begin(), events.end(),
                   [](const Event& a, const Event& b) { return a.timestamp < b.timestamp; });
}

void sort_by_start(std::vector<EventBounds>& events) {
  std::stable_sort(events.begin(), events.end(),
                   [](const EventBounds& a, const EventBounds& b) { return a.timestamp < b.timestamp; });
}

std::vector<EventBounds> bounds_of(const std::vector<Event>& events) {
  std::vector<EventBounds> out;
  out.reserve(events.size());
  // The index is the position before sorting, which is how a piece finds its event again.
  for (std::size_t i = 0; i < events.size(); ++i) out.push_back({events[i].timestamp, events[i].duration, i});
  return out;
}

// The common stretch of [s, e_end] and [f_start, f_end], by the rules that
// let a zero-length stretch on the other's edge count.
std::optional<std::pair<Instant, Instant>> common(Instant s, Instant e_end, Instant f_start, Instant f_end) {
  // Event 0-10 with a filter of 10-10 gives 10-10 here, while a filter of 10-20 only touches the
  // edge and matches none of the four cases.
  if (s <= f_start && f_end <= e_end) return std::pair{f_start, f_end};
  if (s <= f_start && f_start < e_end) return std::pair{f_start, e_end};
  if (s < f_end && f_end <= e_end) return std::pair{s, f_end};
  if (f_start <= s && e_end <= f_end) return std::pair{s, e_end};
  return std::nullopt;
}

}  // namespace

std::vector<Event> period_union(const std::vector<Event>& first, const std::vector<Event>& second) {
  std::vector<Event> work;
  work.reserve(first.size() + second.size());
  work.insert(work.end(), first.begin(), first.end());
  work.insert(work.end(), second.begin(), second.end());
  sort_by_start(work);

  std::vector<Event> out;
  for (Event& e : work) {
    if (!out.empty()) {
      Event& last = out.back();
      if (auto u = TimeInterval::union_of(TimeInterval::from_event(e), TimeInterval::from_event(last))) {
        // Start order means last begins no later than e, so the union begins at last's own
        // timestamp and only the duration has to change.
        last.duration = u->duration();
        continue;
      }
    }
    out.push_back(std::move(e));
  }
  for (Event& e : out) e.data = tm_models::Json::object();
  return out;
}

std::vector<Event> filter_period_intersect(std::vector<Event> events, std::vector<Event> filter) {
  std::vector<Event> out;
  for (const EventBounds& piece : intersect_bounds(bounds_of(events), bounds_of(filter))) {
    // One event can yield several pieces, so id and data are copied rather than moved; the pieces
    // share the id.
    const Event& e = events[piece.index];
    Event p;
    p.id = e.id;
    p.timestamp = piece.timestamp;
    p.duration = piece.duration;
    p.data = e.data;
    out.push_back(std::move(p));
  }
  return out;
}

std::vector<EventBounds> intersect_bounds(std::vector<EventBounds> events, std::vector<EventBounds> filter) {
  sort_by_start(events);
  sort_by_start(filter);
  std::vector<EventBounds> out;
  std::size_t i = 0;
  std::size_t j = 0;
  std::optional<Instant> carried;
  while (i < events.size() && j < filter.size()) {
    const EventBounds& e = events[i];
    const EventBounds& f = filter[j];
    // Time already matched by an earlier filter is not counted twice. Event 0-10 with filters 0-4
    // and 2-6 gives 0-4, then carries 4 and gives 4-6.
    const Instant s = carried ? std::max(e.timestamp, *carried) : e.timestamp;
    const Instant e_end = e.timestamp.saturating_add(e.duration);
    const Instant f_start = f.timestamp;
    const Instant f_end = f.timestamp.saturating_add(f.duration);
    if (auto c = common(s, e_end, f_start, f_end)) {
      out.push_back({c->first, c->second.since(c->first), e.index});
      // Whichever period ends first is used up. On a tie the event goes and the filter stays for
      // the next event.
      if (e_end <= f_end) {
        ++i;
        carried.reset();
      } else {
        ++j;
        carried = c->second;
      }
    } else if (e_end <= f_start) {
      ++i;
      carried.reset();
    } else {
      ++j;
    }
  }
  return out;
}

// Events of the first list come out whole; those of the second are cut to the time the first
// leaves free. With 5-8 in the first and 0-10 in the second the result is 0-5, 5-8, 8-10. Cut
// pieces carry no id.
std::vector<Event> union_no_overlap(std::vector<Event> first, std::vector<Event> second) {
  sort_by_start(first);
  sort_by_start(second);
  std::vector<Event> out;
  out.reserve(first.size() + second.size());
  std::size_t ai = 0;
  std::size_t bi = 0;
  // The current second-list event; it may be a piece cut from one.
  std::optional<Event> b;
  if (bi < second.size()) b = std::move(second[bi++]);
  auto next_b = [&] {
    b.reset();
    if (bi < second.size()) b = std::move(second[bi++]);
  };

  while (ai < first.size() && b) {
    Event& a = first[ai];
    const Instant a_end = a.calculate_endtime();
    const Instant b_end = b->calculate_endtime();
    if (b->timestamp < a.timestamp) {
      if (b_end > a.timestamp) {
        Event head;
        head.timestamp = b->timestamp;
        head.duration = a.timestamp.since(b->timestamp);
        head.data = b->data;
        // What is left after the head: for 0-10 cut at 5, the head takes 5 and the rest is 5.
        const Span rest = b->duration.saturating_sub(head.duration);
        out.push_back(std::move(head));
        // Zero-length events that start before a go out now. Left in the queue, they could be
        // dropped by the skip below that discards those starting before a's end.
        while (bi < second.size() && second[bi].duration.is_zero() && second[bi].timestamp < a.timestamp) {
          out.push_back(std::move(second[bi++]));
        }
        b->id.reset();
        b->timestamp = a.timestamp;
        b->duration = rest;
      } else {
        out.push_back(std::move(*b));
        next_b();
      }
    } else if (b->timestamp < a_end) {
      if (b_end <= a_end) {
        // b lies wholly within a, so nothing of it remains.
        next_b();
      } else {
        b->id.reset();
        // Only the part after a survives, and it stays current because the next first-list event
        // may cut it again.
        b->timestamp = a_end;
        b->duration = b_end.since(a_end);
        while (bi < second.size() && second[bi].duration.is_zero() && second[bi].timestamp < a_end) ++bi;
        out.push_back(std::move(a));
        ++ai;
      }
    } else {
      out.push_back(std::move(a));
      ++ai;
    }
  }
  for (; ai < first.size(); ++ai) out.push_back(std::move(first[ai]));
  // The held event was taken from the list before the remaining ones, so it goes first.
  if (b) out.push_back(std::move(*b));
  for (; bi < second.size(); ++bi) out.push_back(std::move(second[bi]));
  return out;
}

}  // namespace tm_transform
