// The export routes: downloads of one bucket or of every bucket as a JSON
// export document, and of one bucket's events in a window as CSV
// (export_download.hpp). Handlers need the managed ServerState (500 without
// it), use its writer only, take no lock and may run on several threads.
// Each writes its whole document before it answers: 500 with the reason
// when the document cannot be written (a full disk, for one).
#pragma once

#include <vector>

#include "tm_server/endpoints/http.hpp"

namespace tm_server::endpoints {

// The routes under /api/0/buckets: "/<bucket_id>/export/csv?<start>&<end>&<limit>"
// and "/<bucket_id>/export".
std::vector<Route> bucket_export_routes();
// The route of /api/0/export: "/".
std::vector<Route> export_routes();

// GET /<bucket_id>/export: 200 with the bucket's export document as an
// attachment; 404 for an unknown bucket.
Outcome bucket_export(Request& req);
// GET /<bucket_id>/export/csv: 200 with the CSV as an attachment. `start` and
// `end` are RFC 3339 (400 when they do not parse or fit 1677-2262, checked
// before the bucket); a `limit` that is no unsigned 64-bit number counts as
// absent; 404 for an unknown bucket.
Outcome bucket_events_get_csv(Request& req);
// GET /api/0/export: 200 with every bucket's export document as an attachment.
Outcome buckets_export(Request& req);

}  // namespace tm_server::endpoints
