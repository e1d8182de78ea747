// Reading a bucket's events: a window (newest first, clipped, optionally
// limited), one event by id, and the count of a window. Each sees every
// write acknowledged before it, committed or not: read through the writer
// datastore, or, for a long listing, through the reader after the writer
// has committed. No lock is taken; thread-safe.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

#include "tm_datastore/datastore.hpp"
#include "tm_models/event.hpp"
#include "tm_server/endpoints/http.hpp"
#include "tm_server/endpoints/api_json.hpp"

namespace tm_server::endpoints {

// GET /<bucket_id>/events?start&end&limit: 200 with the events as a JSON
// array (Content-Length); 400 for a bad start (checked first) or end; 404
// for an unknown bucket. A limit that is not an unsigned 64-bit integer
// counts as absent. Without a limit, or above 1000, the array is written
// into a staging file and sent from it (same bytes); a staging file that
// cannot be made or written is 500 with the reason (logged at error,
// target tm_server::endpoints::bucket), never a cut-off 200.
void bucket_events_get(Request& req, Reply reply);
// True when bucket_events_get answers `req` from memory (a refused window,
// or a limit of at most 1000): a listing through a file reads the whole
// window first, which must not hold up a request thread.
bool listing_held_in_memory(Request& req);
// GET /<bucket_id>/events/<event_id>: 200 with the stored event; declines
// with 422 when the id is not a signed 64-bit integer; 404 for an unknown
// bucket or event. The query string is ignored.
void bucket_events_get_single(Request& req, Reply reply);
// GET /<bucket_id>/events/count?start&end: 200 with the number.
void bucket_event_count(Request& req, Reply reply);

// The stored event, or the mapped datastore error.
std::expected<tm_models::Event, HttpErrorJson> get_event_or_error(const tm_datastore::Datastore& ds,
                                                                  const std::string& bucket_id, std::int64_t event_id);

}  // namespace tm_server::endpoints
