#include "tm_notify/telemetry.hpp"

#include <mutex>

namespace tm_notify::telemetry {
namespace {

struct Record {
  Record() : session_started(tm_models::Instant::now()) {
    for (auto k : kAllKinds) counts.emplace(std::string(kind_name(k)), Counts{});
  }
  std::mutex mu;
  std::map<std::string, Counts> counts;
  const tm_models::Instant session_started;
};

Record& record() {
  // Never destroyed: threads still counting at exit find it intact.
  static auto* r = new Record;
  return *r;
}

}  // namespace

void count_notification(NotificationKind kind, Column column, std::uint64_t n) {
  Record& r = record();
  std::lock_guard lock(r.mu);
  Counts& c = r.counts[std::string(kind_name(kind))];
  (column == Column::Shown ? c.shown : c.forwarded) += n;
}

Snapshot snapshot() {
  Record& r = record();
  std::lock_guard lock(r.mu);
  return Snapshot{r.counts, r.session_started};
}

}  // namespace tm_notify::telemetry
