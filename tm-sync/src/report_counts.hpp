// What the summary and the text view count in a report.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "tm_sync/report.hpp"

namespace tm_sync {

struct ReportCounts {
  std::int64_t pulled = 0;  // events_new over every peer's buckets, any outcome
  std::int64_t pushed = 0;  // events_new over pushed
  std::size_t imported = 0, skipped = 0, failed = 0;
  std::size_t peers = 0;
};

// a + b, held at the ends of the i64 range (counts read from a file may be
// anything a 64-bit integer holds).
std::int64_t saturating_add(std::int64_t a, std::int64_t b);

// The sum of events_new over `buckets`, saturating.
std::int64_t sum_events(const std::vector<BucketReport>& buckets);

ReportCounts count_report(const SyncReport& report);

}  // namespace tm_sync
