// Which source buckets a copy takes, in which order, and which destination
// bucket each lands in (created when missing). Log target tm_sync::sync.
// Runs on the caller's thread; not thread-safe.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "accessmethod.hpp"
#include "tm_models/bucket.hpp"

namespace tm_sync {

// The buckets of `source` to copy, oldest last event first (empty buckets
// first, stable otherwise). Leaves out synced buckets and, with a filter that
// is not empty and holds no "*", every bucket it does not name; names the
// filter entries that matched nothing (error log). A hostname of exactly
// "unknown" becomes `source_device_id`; without one the whole call fails.
// Errors: "Failed to list buckets in {}: {}", or the unknown-hostname refusal.
TextResult<std::vector<tm_models::Bucket>> select_buckets(const AccessMethod& source,
                                                          const std::optional<std::string>& source_device_id,
                                                          const std::optional<std::vector<std::string>>& filter);

// The destination's bucket list, read at most once per copy call (by the
// pull's older-scheme scan) and kept up to date with what the call creates.
class DestinationIndex {
 public:
  explicit DestinationIndex(const AccessMethod& destination) : destination_(destination) {}
  // The listing; its error is the access method's text.
  TextResult<const BucketMap*> buckets();
  void created(const tm_models::Bucket& bucket);

 private:
  const AccessMethod& destination_;
  std::optional<BucketMap> buckets_;
};

// The destination bucket of one selected source bucket. Push: the same id.
// Pull: "{base}-synced-from-{origin}", found under the raw origin, the
// sanitised one or an older name recording the same origin, else created
// with "$tm.sync.origin" set to the raw origin. With `origin_device_id` (the
// peer's device id, pull only) the created bucket records it and an existing
// bucket that records another device's id is never reused: the bucket then
// lands under "{base}-synced-from-{origin}-{device id}". The created bucket's
// hostname is sanitize_origin of the source's. Errors are texts for the
// caller's " ! Skipping bucket" line.
TextResult<tm_models::Bucket> resolve_destination(const tm_models::Bucket& source, const AccessMethod& destination,
                                                  bool push, const std::optional<std::string>& origin_device_id,
                                                  DestinationIndex& index);

}  // namespace tm_sync
