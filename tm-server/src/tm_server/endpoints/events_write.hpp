// Writing a bucket's events: create, heartbeat, delete one, delete many.
// Each handler holds the ServerState write lock across its datastore calls
// and the recording of the time ranges it touched in the query cache, so the
// four never interleave; the lock is released on every way out. A heartbeat,
// and a create of new events only, hold it until queued on the writer.
// Thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "tm_models/json_fwd.hpp"
#include "tm_models/time.hpp"
#include "tm_server/endpoints/http.hpp"

namespace tm_server::endpoints {

// Most ids one bulk delete may name (repeats counted).
inline constexpr std::size_t kMaxBulkDeleteIds = 10000;

// POST /<bucket_id>/events (a list of events): 200 with the events as
// stored; 400 "Invalid event: duration must be non-negative, got {}s" for the
// first negative duration (nothing is written); the mapped datastore error
// otherwise. Records the new ranges and those of the events replaced by id
// in this bucket. Answers once the writer has (no request thread waits for
// it); a long list is stored in chunks with other writes in between.
void bucket_events_create(Request& req, Reply reply);
// The create route's light check: a body of at most 256 KiB (a couple of
// thousand events), read on the request worker; a longer one on the heavy pool.
bool small_event_list(Request& req);
// POST /<bucket_id>/heartbeat?pulsetime (an event): 200 with the resulting
// event; declines with 422 for a missing or non-numeric pulsetime; 400
// "Invalid pulsetime: must be non-negative, got {}" below zero (NaN and -0
// pass); 400 with the create message for a negative duration. Records the
// resulting event's range, then the heartbeat's. Answers once the writer has
// (no request worker waits for it).
void bucket_events_heartbeat(Request& req, Reply reply);
// DELETE /<bucket_id>/events/<event_id>: 200 with an empty body (also for an
// id no event has); declines with 422 for an id that is not an integer.
// Answers once the writer has.
void bucket_events_delete_by_id(Request& req, Reply reply);
// POST /<bucket_id>/events/delete ({"ids":[…]}): 200 with the number of
// events deleted; 413 "Too many ids in bulk delete request: {} (max 10000)";
// 400 for a body that is not JSON and 422 for one that is not a request
// (reason phrase only). Each writer request looks up its (at most 2,000)
// ids before it deletes any of them. Answers once the writer has.
void bucket_events_delete_many(Request& req, Reply reply);

// "Invalid event: duration must be non-negative, got {}s", the duration cut to
// whole milliseconds toward zero, in seconds, shortest form ("-1.5", "0"). Pure.
std::string negative_duration_message(tm_models::Span duration);
// "Invalid pulsetime: must be non-negative, got {}" ("-1", "-0.5", "-inf"). Pure.
std::string negative_pulsetime_message(double pulsetime);
// The bulk delete body, an object whose "ids" is a list of signed 64-bit
// integers; other members are ignored.
struct BulkDeleteRequest {
  std::vector<std::int64_t> ids;  // in body order, at most `keep` of them
  std::size_t count = 0;          // how many the body named, repeats included
};
// Reads the body keeping at most `keep` ids (the rest are only counted, so a
// huge list costs no memory). "ids" missing or repeated, or an element that
// is not such an integer, is a data error. Pure.
std::expected<BulkDeleteRequest, tm_models::JsonError> read_bulk_delete_request(
    std::string_view text, std::size_t keep = kMaxBulkDeleteIds);

}  // namespace tm_server::endpoints
