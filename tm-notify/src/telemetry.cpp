/*
 * Counts shown and forwarded notifications per kind for one session, with a mutex guarding the
 * counters.
 */
#include "tm_notify/telemetry.hpp"

namespace tm_notify::telemetry {

Record::Record(tm_models::Instant session_started) : session_started_(session_started) {
  // Each kind in kAllKinds starts at zero, so snapshots list it even before its first
  // notification.
  for (auto k : kAllKinds) counts_.emplace(std::string(kind_name(k)), Counts{});
}

void Record::count(NotificationKind kind, Column column, std::uint64_t n) {
  std::lock_guard lock(mu_);
  Counts& c = counts_[std::string(kind_name(kind))];
  (column == Column::Shown ? c.shown : c.forwarded) += n;
}

// Copies under the lock, so the caller can read it while counting goes on.
Snapshot Record::snapshot() const {
  std::lock_guard lock(mu_);
  return Snapshot{counts_, session_started_};
}

}  // namespace tm_notify::telemetry
