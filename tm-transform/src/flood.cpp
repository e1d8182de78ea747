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

Instant end_of(const Event& e) { return e.calculate_endtime(); }

// Floor of a span divided by two, to the nanosecond.
Span half_floor(Span gap) {
  i128 n = gap.total_nanos();
  i128 h = n / 2;
  if (n % 2 != 0 && n < 0) --h;
  return Span::from_nanos_saturating(h);
}

void close_gaps(std::vector<Event>& events, Span pulsetime) {
  const Span overlap_limit = Span::from_nanos(-100'000'000);
  bool warned_merged = false;
  bool warned_unmerged = false;
  for (std::size_t i = 1; i < events.size(); ++i) {
    Event& a = events[i - 1];
    Event& b = events[i];
    const Instant a_end = end_of(a);
    const Instant b_end = end_of(b);
    const Span gap = b.timestamp.since(a_end);
    const bool same = tm_models::json_equal(a.data, b.data);
    if (gap.is_negative() && same) {
      a.timestamp = std::min(a.timestamp, b.timestamp);
      const Instant joined_end = std::max(a_end, b_end);
      a.duration = joined_end.since(a.timestamp);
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
        const Instant meet = a_end.saturating_add(half_floor(gap));
        a.duration = meet.since(a.timestamp);
        b.timestamp = meet;
        b.duration = b_end.since(meet);
      }
    }
  }
}

std::vector<Event> build_result(std::vector<Event>& events) {
  std::vector<Event> out;
  out.reserve(events.size());
  for (Event& c : events) {
    if (c.duration.is_negative() || c.duration.is_zero()) continue;
    const Instant c_end = end_of(c);
    while (true) {
      if (out.empty()) {
        out.push_back(std::move(c));
        break;
      }
      Event& p = out.back();
      const Instant p_end = end_of(p);
      if (p_end < c.timestamp) {
        out.push_back(std::move(c));
        break;
      }
      if (tm_models::json_equal(p.data, c.data)) {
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
    while (frac % 10 == 0) {
      frac /= 10;
      --width;
    }
    out += fmt::format(".{:0{}}", frac, width);
  }
  out += 'S';
  return out;
}

std::vector<Event> flood(std::vector<Event> events, Span pulsetime) {
  if (events.size() >= 2) {
    std::stable_sort(events.begin(), events.end(), [](const Event& x, const Event& y) {
      if (x.timestamp != y.timestamp) return x.timestamp < y.timestamp;
      return x.duration < y.duration;
    });
  }
  close_gaps(events, pulsetime);
  return build_result(events);
}

}  // namespace tm_transform
