// The mount /api/0/import: an export document (JSON body, or the field
// "buckets" of a multipart form) adds its buckets and events to the server.
// New buckets are created with their events under new ids; events of a bucket
// that exists are merged, skipping those it already holds, so importing the
// same document twice doubles nothing. Handlers need the managed ServerState
// (500 without it), use its writer only and may run on several threads.
// The document is read in two passes over the body text, so its events are
// never all held as values: the first checks the whole document (a refusal
// imports nothing) and notes what the import needs to know of each bucket,
// the second hands the events to the datastore in batches.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "tm_datastore/datastore.hpp"
#include "tm_models/bucket.hpp"
#include "tm_models/event.hpp"
#include "tm_models/export_reader.hpp"
#include "tm_server/endpoints/http.hpp"
#include "tm_server/endpoints/api_json.hpp"

namespace tm_server::endpoints {

class BucketLocks;

// The two routes of the mount, told apart by Content-Type.
std::vector<Route> import_routes();

// POST / with application/json: 200 with an empty body, or the body guard's
// reply, or the import's HttpErrorJson. Empties the query cache whatever the
// outcome (buckets handled before a failure stay imported).
Outcome bucket_import_json(Request& req);
// POST / with multipart/form-data: as above, the document being the first
// field named "buckets" (plain field or file part); other fields are ignored.
// A malformed form is 400, a form without "buckets" 422, a body over the
// "data-form" limit 413.
Outcome bucket_import_form(Request& req);

// Events sent to the datastore in one request by the import: what bounds
// the events it holds at once, and how long other writes wait between its
// requests (a few tens of milliseconds).
inline constexpr std::size_t kImportBatchEvents = 1000;

// The first pass over an export document: the whole text checked as
// BucketsExport::deserialize reads it (the same JsonError on refusal, the
// same printed lines for dropped list elements), no event kept.
struct ImportPlan {
  // What the import must know of a bucket's events before it stores any.
  struct Facts {
    std::size_t events = 0;      // events the reader keeps
    tm_models::Instant lo, hi;   // earliest and latest of their starts and ends
    bool unstorable = false;     // one of them the datastore cannot store
  };
  std::vector<tm_models::ExportEntry> entries;  // document order
  std::vector<Facts> facts;                     // per entry
  std::vector<std::size_t> order;               // entries to import: by key, the later of a repeated key
};
std::expected<ImportPlan, tm_models::JsonError> plan_import(std::string_view text);

// Imports the buckets of `plan`, the plan of `text`, in key order, stopping at
// the first failure: 400 for InvalidEvent, 500 otherwise (messages "Failed to
// import bucket: {}", "Failed to fetch existing events for dedup in '{}':
// {}", "Failed to preview privacy filter for '{}': {}", "Failed to merge
// events into existing bucket '{}': {}"). A new bucket is created with the
// first `batch` events and gets the rest in further requests, and is
// committed before the next bucket; a bucket holding an event the datastore
// cannot store is refused before anything of it is written, as one request
// would refuse it. An existing bucket's merge checks every batch against the
// events stored in the whole incoming window before the import. With
// `locks`, each bucket is held while it is imported, so concurrent imports
// of one document store each event once. Thread-safe as the datastore is.
std::expected<void, HttpErrorJson> import_buckets(const tm_datastore::Datastore& datastore, std::string_view text,
                                                  const ImportPlan& plan, std::size_t batch = kImportBatchEvents,
                                                  BucketLocks* locks = nullptr);

// What makes two events the same for the import: timestamp, duration in
// nanoseconds and the data's compact JSON text (members in byte order); the
// id plays no part.
struct ImportDedupKey {
  tm_models::Instant timestamp;
  std::int64_t duration_nanos = 0;
  std::string data;
  friend bool operator==(const ImportDedupKey&, const ImportDedupKey&) = default;
};

struct ImportDedupKeyHash {
  std::size_t operator()(const ImportDedupKey& k) const noexcept;
};

// The key of one event; 500 "Failed to encode event duration for dedup" when
// the duration does not fit signed 64-bit nanoseconds.
std::expected<ImportDedupKey, HttpErrorJson> import_dedup_key(const tm_models::Event& event);

}  // namespace tm_server::endpoints
