// The bucket copy of the sync engine: every selected bucket of a source
// copied into a destination, resuming from what the destination holds.
// Log target tm_sync::sync; the progress line goes to standard output.
// Single-threaded: runs on the caller's thread, one bucket after the other.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "accessmethod.hpp"
#include "tm_models/bucket.hpp"
#include "tm_models/time.hpp"
#include "tm_sync/report.hpp"

namespace tm_sync {

// The arguments of one sync pass, built by its caller.
struct SyncSpec {
  // The folder holding the own staging folder, and where peers are looked for.
  std::filesystem::path path;
  // One peer database to pull alone.
  std::optional<std::filesystem::path> sync_db;
  // Where an empty destination bucket starts.
  std::optional<tm_models::Instant> start_date;
  // The bucket ids to copy; absent, empty or holding "*" means all.
  std::optional<std::vector<std::string>> buckets;
};

// Copies the selected buckets of `source` into `destination` (push: same
// ids; pull: "-synced-from-" names, see resolve_destination) and returns one
// report per bucket copied without error, in copy order. A bucket that fails
// is logged at warn and skipped. Errors: the selection's, or "all {} buckets
// failed; last error: {}" when every processed bucket failed.
// `source_device_id` repairs the hostname "unknown" (push); `origin_device_id`
// is the peer's device id that pulled buckets record (pull).
TextResult<std::vector<BucketReport>> sync_datastores(const AccessMethod& source, const AccessMethod& destination,
                                                      bool push, const std::optional<std::string>& source_device_id,
                                                      const SyncSpec& pass_spec,
                                                      const std::optional<std::string>& origin_device_id = std::nullopt);

// One bucket's copy: resume point from the destination's newest event (or
// `start_date` for an empty bucket), repair of edited events of the seven
// days before it, then the newer source events page by page, stored oldest
// first with the boundary duplicates dropped. Error: the first failing
// access-method call's text, the boundary fetch's "Failed to fetch
// destination boundary events for dedup: {}", or "Event count of bucket '{}'
// shrank during sync ({} -> {})" when the destination lost events that this
// copy did not delete. Nothing written before an error is undone.
TextResult<BucketReport> copy_bucket(const AccessMethod& source, const AccessMethod& destination,
                                     const tm_models::Bucket& source_bucket, const tm_models::Bucket& dest_bucket,
                                     std::optional<tm_models::Instant> start_date);

}  // namespace tm_sync
