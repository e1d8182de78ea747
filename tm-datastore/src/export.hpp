// The two exports the worker writes into a caller's staging file: the JSON
// export document (every bucket or one, each with all of its events) and a
// bucket's events as CSV. Rows stream from the database to the writer one at
// a time. Both run on the worker's thread inside its open transaction; not
// thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "tm_datastore/error.hpp"
#include "instance.hpp"
#include "tm_datastore/sqlite.hpp"
#include "tm_models/time.hpp"
#include "tm_platform/buffered_writer.hpp"

namespace tm_datastore {

// Writes {"buckets":{...}} compactly: each bucket's members in byte order of
// their names, then "events" newest first. Rows that are not events are
// logged and left out. NoSuchBucket (nothing written) for an unknown id;
// any write, statement or bucket-value failure is InternalError
// "Failed to write export: {}". Does not flush the writer.
Result<void> write_export_json(DatastoreInstance& inst, Connection& conn, const std::optional<std::string>& bucket_id,
                               tm_platform::BufferedWriter& w);

// Writes the CSV of the bucket's events overlapping [start, end] (newest
// first, clipped to the window, at most `limit`), CR LF after every line.
// Data columns come from a first pass over the data texts: up to 32 member
// names in first-seen order, else one "data" column holding the whole object.
// Bounds outside the storable range are clamped to it. NoSuchBucket for an
// unknown id; other failures are InternalError with the export's texts.
// Flushes the writer at the end.
Result<void> write_export_csv(DatastoreInstance& inst, Connection& conn, const std::string& bucket_id,
                              std::optional<tm_models::Instant> start, std::optional<tm_models::Instant> end,
                              std::optional<std::uint64_t> limit, tm_platform::BufferedWriter& w);

}  // namespace tm_datastore
