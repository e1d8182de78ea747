// Maintenance of a staging database file outside any datastore worker: how
// much a compaction would reclaim, whether a named key_value row is there,
// and the deletion of whole buckets with a marker row followed by a
// compaction. Each call opens its own connection and closes it before it
// returns, so calls are thread-safe; other processes may use the file
// meanwhile (busy waits: 5 s read-only, 30 s read-write).
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "tm_platform/file_identity.hpp"

namespace tm_datastore {

// A failure of one of these calls: where it happened and the engine's message.
struct StagingPruneError {
  enum class Stage {
    Database,  // open, busy set-up, a statement or the commit failed
    Replaced,  // the file opened is not the file that was checked
    Compact,   // the deletions are committed but VACUUM failed
  };
  Stage stage;
  std::string message;
};

// Free pages times page size of `path` (each below 1 taken as 0), capped
// at the largest unsigned 64-bit value. Opens read-only.
std::expected<std::uint64_t, StagingPruneError> reclaimable_bytes(const std::string& path);

// Whether the key_value table of `path` holds `key`; a file without that
// table holds none. Opens read-only.
std::expected<bool, StagingPruneError> has_key_value(const std::string& path, std::string_view key);

struct BucketPruneCount {
  std::uint64_t buckets_deleted = 0;
  std::uint64_t events_deleted = 0;
};

// Deletes the buckets named `names` (names not present are passed over)
// with their events, and, when any went, writes the key_value row `marker`
// = '1', all in one transaction. Then, when buckets went or the marker was
// already there, compacts the file and removes the marker. The file is
// opened read-write without following a final link and must still be the
// file `checked`. A failed compaction leaves deletions and marker in place.
std::expected<BucketPruneCount, StagingPruneError> prune_buckets(const std::string& path,
                                                                 const std::vector<std::string>& names,
                                                                 std::string_view marker,
                                                                 const tm_platform::FileIdentity& checked);

}  // namespace tm_datastore
