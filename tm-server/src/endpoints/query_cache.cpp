/*
 * Keeps finished query results in memory, bounded by entry count and bytes, and drops those that a
 * write may have made stale. Each write raises a generation number and removes the entries it
 * overlaps. A caller notes the generation before running a query and passes it to insert, which
 * refuses a result if an overlapping write came in between. With a separate reader, writes also
 * wait in a pending list until the caller commits and prunes them. One mutex guards all of this
 * state.
 */
#include "tm_server/endpoints/query_cache.hpp"

#include <algorithm>

#include <openssl/sha.h>

namespace tm_server::endpoints {
namespace {

using tm_models::Instant;
using tm_models::TimeInterval;

// Both ends are inclusive: a write over 20 to 25 touches a period of 10 to 20.
bool intersects(const TimeRange& r, const TimeInterval& p) { return r.start <= p.end && p.start <= r.end; }

// Charged on top of the text length, so tiny results also use up the byte limit: a 3-byte text
// counts as 59.
constexpr std::uint64_t kEntryOverhead = 56;

std::uint64_t entry_size(const std::string& text) {
  std::uint64_t n = text.size();
  return n > UINT64_MAX - kEntryOverhead ? UINT64_MAX : n + kEntryOverhead;
}

}  // namespace

// Returns sorted ranges that do not overlap: 1-5, 3-8 and 10-12 become 1-8 and 10-12. With a limit
// of 1 they collapse to 1-12, which may invalidate too much but never too little.
std::vector<TimeRange> normalize_write_ranges(std::vector<TimeRange> ranges, std::size_t limit) {
  std::sort(ranges.begin(), ranges.end(), [](const TimeRange& a, const TimeRange& b) {
    return a.start != b.start ? a.start < b.start : a.end < b.end;
  });
  // Merged in place: every write records its ranges while it holds the
  // write lock, so this runs on the path each write waits for.
  std::size_t kept = 0;
  for (const auto& r : ranges) {
    if (kept == 0 || r.start > ranges[kept - 1].end) {
      // The write position never passes the element being read, so no unread range is overwritten.
      ranges[kept++] = r;
    } else {
      ranges[kept - 1].end = std::max(ranges[kept - 1].end, r.end);
    }
  }
  ranges.resize(kept);
  if (ranges.size() > limit) {
    Instant end = ranges.front().end;
    for (const auto& r : ranges) end = std::max(end, r.end);
    return {TimeRange{ranges.front().start, end}};
  }
  return ranges;
}

CacheKey QueryCache::make_key(std::string_view query_text, const TimeInterval& period) {
  CacheKey k{period.start, period.end, {}};
  SHA256(reinterpret_cast<const unsigned char*>(query_text.data()), query_text.size(), k.digest.data());
  return k;
}

bool QueryCache::is_cacheable(const TimeInterval& period, Instant now) const {
  // With a cutoff of 60 seconds and now at 1000, a period ending at 940 qualifies and one ending
  // at 941 does not.
  return period.end <= now.saturating_sub(tm_models::Span::seconds(limits_.cutoff_secs));
}

SharedText QueryCache::get(const CacheKey& key) {
  std::lock_guard lock(mu_);
  std::uint64_t t = ++lru_clock_;
  auto it = entries_.find(key);
  if (it == entries_.end()) return nullptr;
  it->second.last_used = t;
  return it->second.text;
}

// Leaves last_used alone, so probing does not protect an entry from eviction, and a later get can
// still miss.
bool QueryCache::contains(const CacheKey& key) const {
  std::lock_guard lock(mu_);
  return entries_.contains(key);
}

std::uint64_t QueryCache::generation() const {
  std::lock_guard lock(mu_);
  return generation_;
}

bool QueryCache::insert(const CacheKey& key, const TimeInterval& period, SharedText text,
                        std::uint64_t start_generation) {
  if (!text) return false;
  std::uint64_t size = entry_size(*text);
  if (size > limits_.max_bytes) return false;
  std::lock_guard lock(mu_);
  if (start_generation != generation_) {
    // The log must reach back to the first write after the run began. If the run started at 5,
    // record 6 must still be there; when the oldest is 7, an overlap could go unnoticed, so the
    // result is refused.
    if (recent_.empty() || recent_.front().generation > start_generation + 1) return false;
    for (const auto& rec : recent_) {
      if (rec.generation <= start_generation) continue;
      for (const auto& r : rec.ranges) {
        if (intersects(r, period)) return false;
      }
    }
  }
  std::uint64_t t = ++lru_clock_;
  if (auto it = entries_.find(key); it != entries_.end()) {
    // The replaced entry's size comes off first, or the same key would be counted twice.
    bytes_ -= it->second.size;
    entries_.erase(it);
  }
  bytes_ += size;
  entries_.insert_or_assign(key, Entry{period, std::move(text), size, t});
  // The new entry has the highest last_used and fits max_bytes by itself, so older ones go first;
  // it survives unless max_entries is 0.
  while (entries_.size() > limits_.max_entries || (!entries_.empty() && bytes_ > limits_.max_bytes)) {
    auto oldest = entries_.begin();
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (it->second.last_used < oldest->second.last_used) oldest = it;
    }
    bytes_ -= oldest->second.size;
    entries_.erase(oldest);
  }
  return true;
}

void QueryCache::remove_intersecting_locked(const std::vector<TimeRange>& ranges) {
  for (auto it = entries_.begin(); it != entries_.end();) {
    bool hit = std::any_of(ranges.begin(), ranges.end(),
                           [&](const TimeRange& r) { return intersects(r, it->second.period); });
    if (hit) {
      bytes_ -= it->second.size;
      it = entries_.erase(it);
    } else {
      ++it;
    }
  }
}

void QueryCache::record_write(std::vector<TimeRange> ranges) {
  ranges = normalize_write_ranges(std::move(ranges), 64);
  if (ranges.empty()) return;
  std::lock_guard lock(mu_);
  std::uint64_t g = ++generation_;
  if (recent_.size() >= limits_.write_log_capacity) recent_.pop_front();
  if (reader_present_) {
    pending_.push_back({g, ranges});
    if (pending_.size() > limits_.write_log_capacity) {
      // Once the list is too long its detail is given up: overflow_ makes writes_intersect report
      // a hit for any periods until a prune reaches this generation.
      pending_.clear();
      overflow_ = true;
      overflow_generation_ = g;
    }
  }
  recent_.push_back({g, std::move(ranges)});
  // The ranges were moved into the log, so they are read back from there.
  remove_intersecting_locked(recent_.back().ranges);
}

void QueryCache::invalidate_all() {
  // record_write takes mu_ itself, so it runs before the lock below. Its full-width range also
  // makes insert refuse runs that began earlier.
  record_write({TimeRange{Instant::min(), Instant::max()}});
  std::lock_guard lock(mu_);
  entries_.clear();
  bytes_ = 0;
}

std::optional<std::uint64_t> QueryCache::writes_intersect(const std::vector<TimeInterval>& periods) const {
  std::lock_guard lock(mu_);
  // Returns the current generation, not the matching record's, so a commit made afterwards lets
  // the caller prune everything recorded up to this moment.
  if (overflow_) return generation_;
  for (const auto& rec : pending_) {
    for (const auto& r : rec.ranges) {
      for (const auto& p : periods) {
        if (intersects(r, p)) return generation_;
      }
    }
  }
  return std::nullopt;
}

void QueryCache::prune_pending_writes(std::uint64_t g) {
  std::lock_guard lock(mu_);
  // Writes recorded after g was taken stay pending, since the commit may not have covered them.
  std::erase_if(pending_, [&](const WriteRecord& r) { return r.generation <= g; });
  if (overflow_ && g >= overflow_generation_) {
    overflow_ = false;
    overflow_generation_ = 0;
  }
}

void QueryCache::set_reader_present() {
  std::lock_guard lock(mu_);
  // Writes recorded before this call never enter pending_.
  reader_present_ = true;
}

std::size_t QueryCache::entry_count() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

std::uint64_t QueryCache::byte_total() const {
  std::lock_guard lock(mu_);
  return bytes_;
}

}  // namespace tm_server::endpoints
