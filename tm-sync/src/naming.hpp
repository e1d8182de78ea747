// Bucket-id texts of the sync engine: the synced-bucket marker and the
// origin text that pulled bucket names end with. Pure; thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace tm_sync {

// Inside a bucket id, marks a bucket copied from another device.
inline constexpr std::string_view kSyncedMarker = "-synced-from-";
// Bucket data key naming the device (host) a pulled bucket came from.
inline constexpr std::string_view kOriginKey = "$tm.sync.origin";
// Bucket data key holding the device id of the peer a pulled bucket came
// from, so that two hosts whose names sanitise alike never share a bucket.
inline constexpr std::string_view kOriginDeviceKey = "$tm.sync.origin_device";
// A host name that stands for no known host.
inline constexpr std::string_view kUnknownHost = "unknown";

// True when `bucket_id` contains "-synced-from-" (exact bytes).
bool is_synced_bucket(std::string_view bucket_id);

// The part of `bucket_id` before its first "-synced-from-" (all of it when
// there is none).
std::string_view bucket_base(std::string_view bucket_id);

// The lower-case form of a host name used in bucket names: Unicode white
// space trimmed, full Unicode lower-casing, then every run of characters
// other than a-z, 0-9, '-' and '_' written as one '_', and '_' trimmed at
// both ends. Never empty: "unknown" when nothing usable is left. Invalid
// UTF-8 counts as U+FFFD.
std::string sanitize_origin(std::string_view name);

}  // namespace tm_sync
