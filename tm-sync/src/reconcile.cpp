#include "reconcile.hpp"

#include <unordered_map>
#include <vector>

#include "tm_models/json.hpp"
#include "tm_models/timestamp.hpp"
#include "tm_platform/log.hpp"

namespace tm_sync {

using tm_models::Event;
using tm_models::Instant;
using tm_models::Span;

namespace {

constexpr std::string_view kTarget = "tm_sync::sync";
constexpr std::int64_t kWindowSeconds = 604800;

// An event's start and length as seen through the window [w, r]: events are
// read whole, but matched by their clipped extent, so a copy that was cut at
// the resume point of an earlier pass still meets its grown source.
struct Key {
  Instant start;
  std::int64_t duration_nanos = 0;
  friend bool operator==(const Key&, const Key&) = default;
};

struct KeyHash {
  std::size_t operator()(const Key& k) const {
    std::size_t h = std::hash<std::int64_t>()(k.start.unix_seconds());
    h ^= std::hash<std::uint32_t>()(k.start.nanos_field()) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
    h ^= std::hash<std::int64_t>()(k.duration_nanos) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
    return h;
  }
};

// Events starting at R itself take part: the destination's newest event
// starts there when it has no duration (the current state of a watcher),
// and an edit of it must replace it, not arrive beside it.
std::optional<Key> window_key(const Event& e, Instant w, Instant r) {
  Instant start = std::max(e.timestamp, w);
  if (start > r) return std::nullopt;
  Instant end = std::min(e.calculate_endtime(), r);
  Span d = end > start ? end.since(start) : Span::zero();
  return Key{start, d.nanos_i64().value_or(0)};
}

struct Groups {
  std::unordered_map<Key, std::size_t, KeyHash> index;
  std::vector<std::pair<Key, std::vector<Event>>> groups;  // in fetch order of their first event

  void add(Key k, Event e) {
    auto [it, fresh] = index.try_emplace(k, groups.size());
    if (fresh) groups.emplace_back(k, std::vector<Event>{});
    groups[it->second].second.push_back(std::move(e));
  }
};

Groups group(std::vector<Event> events, Instant w, Instant r) {
  Groups g;
  for (auto& e : events)
    if (auto k = window_key(e, w, r)) g.add(*k, std::move(e));
  return g;
}

}  // namespace

TextResult<ReconcileCounts> reconcile_edited_events(const AccessMethod& source, const std::string& source_id,
                                                    const AccessMethod& destination, const std::string& dest_id,
                                                    Instant resume_at) {
  const Instant w = resume_at.saturating_sub(Span::seconds(kWindowSeconds));
  auto src = source.get_events_unclipped(source_id, w, resume_at, std::nullopt);
  if (!src) return std::unexpected(src.error());
  auto dst = destination.get_events_unclipped(dest_id, w, resume_at, std::nullopt);
  if (!dst) return std::unexpected(dst.error());
  Groups src_groups = group(std::move(*src), w, resume_at);
  Groups dst_groups = group(std::move(*dst), w, resume_at);

  ReconcileCounts counts;
  for (auto& [key, src_events] : src_groups.groups) {
    auto found = dst_groups.index.find(key);
    if (found == dst_groups.index.end()) continue;
    std::vector<Event> remaining = std::move(dst_groups.groups[found->second].second);
    dst_groups.index.erase(found);

    std::vector<Event> corrected;
    for (auto& s : src_events) {
      auto match = std::ranges::find_if(remaining, [&](const Event& d) { return tm_models::json_equal(d.data, s.data); });
      if (match != remaining.end()) {
        remaining.erase(match);
      } else {
        s.id.reset();
        corrected.push_back(std::move(s));
      }
    }
    const bool changed = !corrected.empty() || !remaining.empty();
    if (!corrected.empty()) {
      auto n = static_cast<std::int64_t>(corrected.size());
      if (auto r = destination.insert_events(dest_id, std::move(corrected)); !r) return std::unexpected(r.error());
      counts.inserted += n;
    }
    std::vector<std::int64_t> stale;
    for (const auto& d : remaining)
      if (d.id) stale.push_back(*d.id);
    if (!stale.empty()) {
      auto n = static_cast<std::int64_t>(stale.size());
      if (auto r = destination.delete_events(dest_id, std::move(stale)); !r) return std::unexpected(r.error());
      counts.deleted += n;
    }
    if (changed) TM_INFO(kTarget, "   ~ Reconciled edited event at {}", tm_models::timestamp_text(key.start));
  }
  return counts;
}

}  // namespace tm_sync
