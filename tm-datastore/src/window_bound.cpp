// How a datastore instance keeps and uses the longest event duration of each
// bucket (duration_bounds.hpp says why a bounded read misses nothing).
#include <chrono>
#include <limits>

#include "instance.hpp"
#include "tm_platform/log.hpp"
#include "worker.hpp"

namespace tm_datastore {

namespace {

constexpr const char* kTarget = "tm_datastore::datastore";
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

// The longest duration among the bucket's rows in this snapshot, through the
// index that holds both times (the rows themselves are not read). A
// difference past 64 bits comes back as a real number: then the bound is
// the largest there is.
std::optional<std::int64_t> scan_longest(Connection& conn, std::int32_t user_version, std::int64_t bucketrow) {
  auto s = conn.prepare_cached(user_version >= 5
                                   ? "SELECT max(endtime - starttime) FROM events INDEXED BY "
                                     "events_bucketrow_starttime_endtime_index WHERE bucketrow = ?1"
                                   : "SELECT max(endtime - starttime) FROM events WHERE bucketrow = ?1");
  if (!s) {
    TM_WARN(kTarget, "Failed to prepare the longest event duration query: {}", s.error().text());
    return std::nullopt;
  }
  s->bind(1, bucketrow);
  auto row = s->step();
  if (!row || !*row) {
    if (!row) TM_WARN(kTarget, "Failed to read the longest event duration: {}", row.error().text());
    return std::nullopt;
  }
  // NULL when the bucket has no events; a real number past 64 bits.
  auto longest = s->column_opt_i64(0);
  if (!longest) return kMax;
  return std::max<std::int64_t>(longest->value_or(0), 0);
}

}  // namespace

void DatastoreInstance::use_duration_bounds(std::shared_ptr<DurationBounds> bounds) {
  durations_ = std::move(bounds);
  raised_.clear();
}

void DatastoreInstance::raise_duration(std::int64_t bucketrow, std::int64_t start, std::int64_t end) {
  if (!durations_) return;
  auto it = raised_.find(bucketrow);
  if (it == raised_.end()) it = raised_.emplace(bucketrow, durations_->bucket(bucketrow)).first;
  if (!it->second) return;
  const tm_models::i128 d = static_cast<tm_models::i128>(end) - start;
  it->second->raise(d > kMax ? kMax : static_cast<std::int64_t>(d));
}

void DatastoreInstance::bound_bucket_created(std::int64_t bucketrow) {
  if (!durations_) return;
  auto it = raised_.find(bucketrow);
  if (it == raised_.end()) it = raised_.emplace(bucketrow, durations_->bucket(bucketrow)).first;
  if (it->second) it->second->start_known();
}

void DatastoreInstance::bound_bucket_deleted(std::int64_t bucketrow) {
  if (!durations_) return;
  durations_->forget(bucketrow);
  raised_.insert_or_assign(bucketrow, nullptr);
}

std::optional<std::int64_t> DatastoreInstance::lowest_overlapping_start(Connection& conn,
                                                                        const tm_models::Bucket& bucket,
                                                                        std::int64_t qs) {
  // A window open at the start gains nothing, and must not pay the scan.
  if (!durations_ || qs == kMin || !bucket.bid) return std::nullopt;
  // The bound must be loaded after the snapshot is taken: only then has
  // every event the snapshot shows been raised before the load.
  if (!conn.holds_snapshot()) return std::nullopt;
  auto bound = durations_->bucket(*bucket.bid);
  if (!bound) return std::nullopt;
  std::optional<std::int64_t> longest = bound->known();
  if (!longest) {
    if (!bound->claim()) return std::nullopt;
    const auto t0 = std::chrono::steady_clock::now();
    auto scanned = scan_longest(conn, user_version_, *bucket.bid);
    if (!scanned) {
      bound->abandon();
      return std::nullopt;
    }
    longest = bound->publish(*scanned);
    TM_DEBUG(kTarget, "Longest event of bucket {}: {} ns (found in {})", bucket.id, *longest,
             format_elapsed(std::chrono::steady_clock::now() - t0));
  }
  const tm_models::i128 lowest = static_cast<tm_models::i128>(qs) - *longest;
  if (lowest <= kMin) return std::nullopt;
  return static_cast<std::int64_t>(lowest);
}

}  // namespace tm_datastore
