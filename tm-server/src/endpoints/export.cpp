#include "tm_server/endpoints/export.hpp"

#include "tm_server/endpoints/export_download.hpp"
#include "tm_server/endpoints/params.hpp"
#include "tm_server/endpoints/time_param.hpp"
#include "resource_reply.hpp"

namespace tm_server::endpoints {

using namespace detail;

std::vector<Route> bucket_export_routes() {
  std::vector<Route> r;
  r.push_back(Route("GET", "/<bucket_id>/export/csv?<start>&<end>&<limit>", bucket_events_get_csv)
                  .named("bucket_events_get_csv").heavy_work());
  r.push_back(Route("GET", "/<bucket_id>/export", bucket_export).named("bucket_export").heavy_work());
  return r;
}

std::vector<Route> export_routes() {
  std::vector<Route> r;
  r.push_back(Route("GET", "/", buckets_export).named("buckets_export").heavy_work());
  return r;
}

namespace {

// Where a document is read: with a reader, in a read-only snapshot of its
// own, so that a long export never holds up the writer's worker; the writer
// commits first, so the snapshot holds every write acknowledged before the
// download began, as the writer itself would have seen. Without a reader, or
// when that commit fails, the writer writes the document.
const tm_datastore::Datastore& document_source(const tm_datastore::Datastore& writer,
                                               const std::optional<tm_datastore::Datastore>& reader) {
  if (!reader || !writer.force_commit()) return writer;
  return *reader;
}

DocumentExporter datastore_exporter(const ServerState& state) {
  const std::optional<tm_datastore::Datastore>& reader = state.reader;
  DocumentExporter e;
  e.staging_folder = state.staging_folder;
  e.json = [reader](const tm_datastore::Datastore& ds, const std::optional<std::string>& id, tm_platform::StagingFile f)
      -> tm_datastore::Result<tm_platform::StagingFile> {
    auto r = document_source(ds, reader).export_json(id, std::move(f));
    if (!r) return std::unexpected(std::move(r.error()));
    return std::move(r->file);
  };
  e.csv = [reader](const tm_datastore::Datastore& ds, const std::string& id, std::optional<tm_models::Instant> start,
                   std::optional<tm_models::Instant> end, std::optional<std::uint64_t> limit,
                   tm_platform::StagingFile f) {
    return document_source(ds, reader).export_csv(id, start, end, limit, std::move(f));
  };
  return e;
}

// An end at once: what HEAD gets in place of the document.
class NoBody final : public BodyStream {
 public:
  std::expected<std::size_t, std::string> read(std::span<char>) override { return 0; }
};

// HEAD gets the download's headers without the export being run.
template <class Download>
Outcome head_reply(Download d, std::string content_type) {
  Response r = Response::streamed(200, std::move(content_type), std::make_unique<NoBody>());
  r.headers.set("Content-Disposition", d.content_disposition());
  return Outcome::success(std::move(r));
}

Outcome json_download(Request& req, const std::optional<std::string>& bucket_id) {
  auto* state = req.state<ServerState>();
  if (!state) return Outcome::error(500);
  auto d = BucketsExportDownload::create(state->datastore, bucket_id, datastore_exporter(*state));
  if (!d) return reply_error(std::move(d.error()));
  if (req.method() == "HEAD") return head_reply(std::move(*d), "application/json");
  return std::move(*d).reply();
}

}  // namespace

Outcome bucket_export(Request& req) { return json_download(req, path_param(req, "bucket_id")); }

Outcome buckets_export(Request& req) { return json_download(req, std::nullopt); }

Outcome bucket_events_get_csv(Request& req) {
  auto* state = req.state<ServerState>();
  if (!state) return Outcome::error(500);
  auto w = parse_event_window(req);
  if (!w) return reply_error(std::move(w.error()));
  auto d = BucketEventsCsvDownload::create(state->datastore, path_param(req, "bucket_id"), w->start, w->end, w->limit,
                                           datastore_exporter(*state));
  if (!d) return reply_error(std::move(d.error()));
  if (req.method() == "HEAD") return head_reply(std::move(*d), "text/csv");
  return std::move(*d).reply();
}

}  // namespace tm_server::endpoints
