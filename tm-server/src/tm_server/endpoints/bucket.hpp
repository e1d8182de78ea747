// The mount /api/0/buckets: list, read, create and delete whole buckets, and
// the event routes below a bucket (events_read.hpp, events_write.hpp). Every
// handler needs the managed ServerState (500 without it), works on its writer
// datastore only and may run on several threads at once.
#pragma once

#include <vector>

#include "tm_server/endpoints/http.hpp"

namespace tm_server::endpoints {

// The routes of the mount, in table order.
std::vector<Route> bucket_routes();

// GET /: 200 with {id: bucket, ...}. Answers once the writer has.
void buckets_get(Request& req, Reply reply);
// GET /<bucket_id>: 200 with the bucket; 404 for an unknown id. Answers once
// the writer has.
void bucket_get(Request& req, Reply reply);
// POST /<bucket_id> (a bucket): 200 with an empty body; 304 when the id is
// taken (the stored bucket stays as it was); 400 for a host name with
// whitespace on a new bucket. The path's id wins over the body's; the host
// name "!local" becomes this machine's name and data.device_id the server's
// device identifier. Empties the query cache after a creation. Answers once
// the writer has.
void bucket_new(Request& req, Reply reply);
// DELETE /<bucket_id>: 200 with an empty body, the events go with it; 404 for
// an unknown id. Empties the query cache after a deletion. Answers once the
// bucket is gone from the listing (its id free again); the events of a large
// one are removed after, in chunks with other writes in between.
void bucket_delete(Request& req, Reply reply);

}  // namespace tm_server::endpoints
