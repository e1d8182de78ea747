// The longest event duration per bucket, kept in memory and shared by the
// writer worker of one file and the reader workers opened beside it, so a
// window read [qs, qe] can add "starttime >= qs - longest" and cost in
// proportion to the window instead of the events before it.
//
// Why a read with that bound misses nothing: every event the writer stores
// or lengthens is raised here before the statement runs (so before any
// commit can show it), and every event that was in the file before the
// writer opened is in the snapshot of the reader that computes a bound.
// While a bucket's bound is unknown the writer records what it wrote since
// open as "pending"; the reader that computes the bound from its snapshot
// publishes max(computed, pending) under the bucket's mutex, so nothing
// written between its snapshot and the publish is lost. A larger bound than
// needed is always safe, so the bound never shrinks.
//
// Only for a writer that is the only one writing the file: another
// process's writes are not raised here. Private to tm-datastore.
#pragma once

#include <atomic>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <unordered_set>

namespace tm_datastore {

// One bucket's bound. Thread-safe.
class BucketDurationBound {
 public:
  // The writer, before a statement stores or lengthens an event of this
  // bucket lasting `nanos` (negative counts as 0). Lock-free when the bound
  // is known and already at least that long.
  void raise(std::int64_t nanos);
  // The bound when known. Load it only once the reading transaction holds
  // its snapshot, so every event that snapshot shows was raised before.
  std::optional<std::int64_t> known() const;
  // Claims the computation of an unknown bound: true for exactly one caller
  // until it publishes or abandons; false when known or claimed already.
  bool claim();
  // The claimer: sets the bound to max(`longest`, pending) and returns it.
  std::int64_t publish(std::int64_t longest);
  // The claimer, when its computation failed: the bound stays unknown.
  void abandon();
  // A bucket that has just been created (nothing of it in any snapshot):
  // known at the pending value unless known already.
  void start_known();

 private:
  static constexpr std::int64_t kUnknown = std::numeric_limits<std::int64_t>::min();
  mutable std::mutex mutex_;
  std::atomic<std::int64_t> known_{kUnknown};
  std::int64_t pending_ = 0;  // under mutex_, while unknown
  bool computing_ = false;    // under mutex_
};

// The bounds of every bucket of one file, by bucket row id. Thread-safe.
class DurationBounds {
 public:
  // The bucket's bound, created unknown on first use; null once the bucket
  // was forgotten (its reads stay unbounded for the rest of this process).
  std::shared_ptr<BucketDurationBound> bucket(std::int64_t bucketrow);
  // After the bucket's deletion: drops its bound for good. A reader holding
  // an older snapshot may still read the bucket; it then reads unbounded.
  void forget(std::int64_t bucketrow);

 private:
  std::mutex mutex_;
  std::unordered_map<std::int64_t, std::shared_ptr<BucketDurationBound>> buckets_;
  std::unordered_set<std::int64_t> forgotten_;
};

}  // namespace tm_datastore
