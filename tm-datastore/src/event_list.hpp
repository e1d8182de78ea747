// A bucket's event list as the JSON array the events route answers with,
// streamed row by row into a buffered writer, so that a listing of any
// length holds one event at a time. Runs on the worker's thread inside its
// open transaction; not thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "instance.hpp"
#include "tm_datastore/error.hpp"
#include "tm_datastore/sqlite.hpp"
#include "tm_models/time.hpp"
#include "tm_platform/buffered_writer.hpp"

namespace tm_datastore {

// Writes "[e1,e2,...]", each event in its serialize_json form: exactly the
// events DatastoreInstance::get_events gives in Clipped mode, in its order
// (same window, clipping, limit, warnings and skipped rows). Returns the
// number of bytes written. NoSuchBucket (nothing written) for an unknown id;
// a failed write is InternalError "Failed to write event list: {}". Flushes
// the writer at the end.
Result<std::uint64_t> write_event_list_json(DatastoreInstance& inst, Connection& conn, const std::string& bucket_id,
                                            std::optional<tm_models::Instant> start,
                                            std::optional<tm_models::Instant> end,
                                            std::optional<std::uint64_t> limit, tm_platform::BufferedWriter& w);

}  // namespace tm_datastore
