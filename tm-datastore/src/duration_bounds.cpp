/*
 * Holds one running maximum of event durations per bucket row, which writes push up and window
 * reads look up. While a bound is unknown, raises gather in pending_; the caller that wins claim()
 * computes a value and ends the claim with publish() or abandon(). Bounds change under the mutex,
 * but known_ is atomic so that known() and the common raise() need no lock.
 */
#include "duration_bounds.hpp"

#include <algorithm>

namespace tm_datastore {

void BucketDurationBound::raise(std::int64_t nanos) {
  nanos = std::max<std::int64_t>(nanos, 0);
  // The hot path of every heartbeat: nothing to do once the bound covers it.
  const std::int64_t k = known_.load(std::memory_order_acquire);
  if (k != kUnknown && k >= nanos) return;
  std::lock_guard lock(mutex_);
  // Read again under the lock: publish() may have run since the check above, and a value put in
  // pending_ after that would be lost.
  const std::int64_t now = known_.load(std::memory_order_relaxed);
  if (now == kUnknown)
    pending_ = std::max(pending_, nanos);
  else if (now < nanos)
    known_.store(nanos, std::memory_order_release);
}

std::optional<std::int64_t> BucketDurationBound::known() const {
  const std::int64_t k = known_.load(std::memory_order_acquire);
  if (k == kUnknown) return std::nullopt;
  return k;
}

bool BucketDurationBound::claim() {
  std::lock_guard lock(mutex_);
  if (computing_ || known_.load(std::memory_order_relaxed) != kUnknown) return false;
  computing_ = true;
  return true;
}

std::int64_t BucketDurationBound::publish(std::int64_t longest) {
  std::lock_guard lock(mutex_);
  computing_ = false;
  std::int64_t bound = std::max({longest, pending_, std::int64_t{0}});
  const std::int64_t now = known_.load(std::memory_order_relaxed);
  // start_known() may have set a bound during the claim.
  if (now != kUnknown) bound = std::max(bound, now);
  known_.store(bound, std::memory_order_release);
  return bound;
}

void BucketDurationBound::abandon() {
  std::lock_guard lock(mutex_);
  computing_ = false;
}

void BucketDurationBound::start_known() {
  std::lock_guard lock(mutex_);
  if (known_.load(std::memory_order_relaxed) == kUnknown) known_.store(pending_, std::memory_order_release);
}

std::shared_ptr<BucketDurationBound> DurationBounds::bucket(std::int64_t bucketrow) {
  std::lock_guard lock(mutex_);
  // Tested before operator[], which would create a new entry for the deleted row.
  if (forgotten_.contains(bucketrow)) return nullptr;
  auto& slot = buckets_[bucketrow];
  if (!slot) slot = std::make_shared<BucketDurationBound>();
  return slot;
}

void DurationBounds::forget(std::int64_t bucketrow) {
  std::lock_guard lock(mutex_);
  buckets_.erase(bucketrow);
  forgotten_.insert(bucketrow);
}

}  // namespace tm_datastore
