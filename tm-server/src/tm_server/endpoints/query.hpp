// The mount /api/0/query: a query program run once per time period, answered
// as a JSON array of the period results, within the request's time budget and
// through the query cache for periods that ended long enough ago. Handlers
// need the managed ServerState (500 without it) and may run on several
// threads at once; the flush decision is serialised by its flush_lock.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tm_query/query_error.hpp"
#include "tm_server/endpoints/http.hpp"
#include "tm_server/endpoints/query_cache.hpp"

namespace tm_server::endpoints {

// The routes of the mount, in table order.
std::vector<Route> query_routes();

// Whether the request asks to use the cache: false only for exactly one field
// named "cache" whose value is "false", "no" or "off" (ASCII case ignored);
// true otherwise (no field, other values, two or more fields). Pure.
bool cache_requested(const std::vector<std::pair<std::string, std::string>>& query_fields);

// The reply status of a failed query: 500 for BucketQueryError, 503 for
// TimeBudgetExceeded, 400 for every other kind. Pure.
std::uint16_t query_error_status(tm_query::QueryErrorKind kind);

// The lines joined with "\n" between them (no trailing line break). Pure.
std::string join_query_lines(const std::vector<std::string>& lines);

// POST /?<cache> (a query request record): 200 with "[r1,r2,...]", the
// results' bytes shared with the reply (and with the cache), not copied.
Outcome query(Request& req);

// The reply body "[r1,r2,...]" as pieces: each result's own bytes, kept
// alive by the pieces, with the brackets and commas between. Pure.
std::vector<tm_http::SharedPiece> reply_pieces(const std::vector<SharedText>& results);

// True when query(req) would find every period's result in the cache and
// would not flush the writer first, so it can run on a request worker
// instead of the heavy pool. Only a hint: the handler decides the reply on
// its own. Leaves the cache's use order alone; thread-safe. Keeps the parsed
// body and the cache keys in the request's local state, so that query(req)
// does not parse and hash them again.
bool query_answered_from_cache(Request& req);

}  // namespace tm_server::endpoints
