// A per-bucket summary of a database file that came from another device or
// that another process may be writing: read through the immutable read-only
// URI (no "-wal" or "-shm" file is ever created beside it) on a hardened
// connection, held only for the call.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace tm_datastore {

// One row of the buckets table with its event count and greatest end time
// (nanoseconds since the epoch; absent for a bucket without events).
struct BucketSummaryRow {
  std::string name;
  std::string hostname;
  std::int64_t events = 0;
  std::optional<std::int64_t> newest_end_ns;
};

// Where reading the summary failed, with the engine's (or the column
// reader's) message.
struct BucketSummaryError {
  enum class Stage { Open, Query, Row };
  Stage stage;
  std::string message;
};

// The rows in the order the grouped query returns them (one per bucket).
// Open: the file cannot be opened read-only or hardened; Query: the query
// cannot be prepared (no such table, not a database); Row: a step or a
// column failed. Thread-safe (each call has its own connection).
std::expected<std::vector<BucketSummaryRow>, BucketSummaryError> read_bucket_summary(const std::string& path);

}  // namespace tm_datastore
