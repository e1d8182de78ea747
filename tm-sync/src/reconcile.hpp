// Repair of events edited in the source during the seven days before the
// resume point. Log target tm_sync::sync. Not thread-safe; reads the source
// on a thread of its own while it reads the destination, and joins it
// before going on.
#pragma once

#include <cstdint>
#include <string>

#include "accessmethod.hpp"
#include "tm_models/time.hpp"

namespace tm_sync {

// What the repair wrote into the destination.
struct ReconcileCounts {
  std::int64_t inserted = 0;
  std::int64_t deleted = 0;
};

// Compares the source's and the destination's events starting in [R - 7 days, R],
// matched by start and length within that window and then by data: for each
// key both sides have, source events without an equal destination event are
// inserted whole (ids cleared), then the destination events left unmatched
// are deleted. Errors are the access methods' texts; what was written before
// an error stays.
TextResult<ReconcileCounts> reconcile_edited_events(const AccessMethod& source, const std::string& source_id,
                                                    const AccessMethod& destination, const std::string& dest_id,
                                                    tm_models::Instant resume_at);

}  // namespace tm_sync
