// Results of query runs over periods that lie far enough in the past, and the
// log of time ranges written since start that decides when a result is stale
// and when the writer must commit before a read-only query.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tm_models/time.hpp"
#include "tm_models/timeinterval.hpp"

namespace tm_server::endpoints {

// (start, end), never reordered; ends count when compared with periods.
struct TimeRange {
  tm_models::Instant start;
  tm_models::Instant end;
  friend bool operator==(const TimeRange&, const TimeRange&) = default;
};

struct CacheKey {
  tm_models::Instant start;
  tm_models::Instant end;
  std::array<unsigned char, 32> digest;  // SHA-256 of the query text
  friend auto operator<=>(const CacheKey&, const CacheKey&) = default;
};

using SharedText = std::shared_ptr<const std::string>;

// Sorts and merges overlapping or touching ranges; more than `limit` merged
// ranges collapse into one covering range.
std::vector<TimeRange> normalize_write_ranges(std::vector<TimeRange> ranges, std::size_t limit);

// One per server. Every operation is thread-safe and holds the internal mutex
// briefly; it is the innermost lock and never held while a datastore answers.
class QueryCache {
 public:
  struct Limits {
    std::int64_t cutoff_secs = 600;
    std::size_t max_entries = 10000;
    std::uint64_t max_bytes = 134'217'728;
    std::size_t write_log_capacity = 10000;
  };
  QueryCache() : QueryCache(Limits{}) {}
  explicit QueryCache(Limits limits) : limits_(limits) {}

  static CacheKey make_key(std::string_view query_text, const tm_models::TimeInterval& period);
  // period.end <= now - cutoff.
  bool is_cacheable(const tm_models::TimeInterval& period,
                    tm_models::Instant now = tm_models::Instant::now()) const;
  SharedText get(const CacheKey& key);
  // Whether an entry is stored under `key`; unlike get(), leaves the
  // least-recently-used order as it was.
  bool contains(const CacheKey& key) const;
  std::uint64_t generation() const;
  // Stores the result unless it is too large or a write recorded after
  // `start_generation` touches the period (or the log no longer reaches back).
  bool insert(const CacheKey& key, const tm_models::TimeInterval& period, SharedText text,
              std::uint64_t start_generation);
  void record_write(std::vector<TimeRange> ranges);
  void invalidate_all();
  // The current generation when a pending (possibly uncommitted) write touches
  // any period, or the pending list overflowed; nullopt otherwise.
  std::optional<std::uint64_t> writes_intersect(const std::vector<tm_models::TimeInterval>& periods) const;
  // Forgets pending writes up to `g` once the writer has committed.
  void prune_pending_writes(std::uint64_t g);
  void set_reader_present();

  // For tests and diagnostics.
  std::size_t entry_count() const;
  std::uint64_t byte_total() const;

 private:
  struct Entry {
    tm_models::TimeInterval period;
    SharedText text;
    std::uint64_t size;
    std::uint64_t last_used;
  };
  struct WriteRecord {
    std::uint64_t generation;
    std::vector<TimeRange> ranges;
  };
  void remove_intersecting_locked(const std::vector<TimeRange>& ranges);

  const Limits limits_;
  mutable std::mutex mu_;
  std::uint64_t generation_ = 0;
  std::deque<WriteRecord> recent_;
  std::vector<WriteRecord> pending_;
  bool overflow_ = false;
  std::uint64_t overflow_generation_ = 0;
  bool reader_present_ = false;
  std::map<CacheKey, Entry> entries_;
  std::uint64_t lru_clock_ = 0;
  std::uint64_t bytes_ = 0;
};

}  // namespace tm_server::endpoints
