/*
 * Prepares export downloads in two steps. `create` does the lookups that can still be answered
 * with an error, takes an export slot and fixes the file name. `reply` then moves all of that into
 * a `DownloadJob` for `staged_download`, and the document is written only by that job's `stage`
 * function. A caller that needs just the headers can therefore stop after `create`.
 */
#include "tm_server/endpoints/export_download.hpp"

#include <fmt/format.h>

#include "tm_platform/os_error.hpp"

namespace tm_server::endpoints {

std::expected<BucketsExportDownload, HttpErrorJson> BucketsExportDownload::create(
    const tm_datastore::Datastore& datastore, const std::optional<std::string>& bucket_id, DocumentExporter exporter) {
  std::string file_name;
  if (bucket_id) {
    // Fetched only to learn that the bucket can be read; its contents are not used. A failure
    // returns before a slot is taken.
    auto b = datastore.get_bucket(*bucket_id);
    if (!b) return std::unexpected(HttpErrorJson::from_datastore_error(std::move(b.error())));
    file_name = fmt::format("tm-bucket-export_{}.json", *bucket_id);
  } else {
    auto all = datastore.get_buckets();
    if (!all) return std::unexpected(HttpErrorJson::from_datastore_error(std::move(all.error())));
    // A lone bucket lends its name to the file: just "a" gives tm-bucket-export_a.json, while none
    // or several give tm-buckets-export.json.
    file_name = all->size() == 1 ? fmt::format("tm-bucket-export_{}.json", all->begin()->first)
                                 : std::string("tm-buckets-export.json");
  }
  auto slot = DownloadSlots::exports().take();
  BucketsExportDownload d;
  d.datastore_ = datastore;
  d.bucket_id_ = bucket_id;
  d.exporter_ = std::move(exporter);
  d.content_disposition_ = attachment_disposition(file_name);
  d.slot_ = std::move(slot);
  return d;
}

// Callable only on an rvalue, because it empties the members it passes on.
Outcome BucketsExportDownload::reply() && {
  DownloadJob job;
  job.content_type = "application/json";
  job.content_disposition = std::move(content_disposition_);
  // Everything the function needs is moved into it, so it holds no reference to this object.
  job.stage = [ds = std::move(*datastore_), id = std::move(bucket_id_),
               write = std::move(exporter_.json)](tm_platform::StagingFile f) { return write(ds, id, std::move(f)); };
  job.staging_folder = exporter_.staging_folder;
  // The order is fixed: creating the file, writing it, rewinding it.
  job.messages = {"Failed to create export staging file: {}", "Export stream failed: {}",
                  "Failed to rewind export staging file: {}"};
  job.slot = std::move(slot_);
  return staged_download(std::move(job));
}

std::expected<BucketEventsCsvDownload, HttpErrorJson> BucketEventsCsvDownload::create(
    const tm_datastore::Datastore& datastore, const std::string& bucket_id, std::optional<tm_models::Instant> start,
    std::optional<tm_models::Instant> end, std::optional<std::uint64_t> limit, DocumentExporter exporter) {
  auto b = datastore.get_bucket(bucket_id);
  if (!b) return std::unexpected(HttpErrorJson::from_datastore_error(std::move(b.error())));
  // Asks for a single event and drops it. A query that fails is thus reported before a slot or a
  // file is taken.
  auto probe = datastore.get_events(bucket_id, start, end, 1);
  if (!probe) return std::unexpected(HttpErrorJson::from_datastore_error(std::move(probe.error())));
  // Taken before the staging file is made, so no file exists without a slot. If making the file
  // fails, the return releases the slot object.
  auto slot = DownloadSlots::exports().take();
  auto staging = tm_platform::StagingFile::create(exporter.staging_folder);
  if (!staging)
    return std::unexpected(
        HttpErrorJson{500, fmt::format("Failed to create CSV staging file: {}", tm_platform::os_error_text(staging.error()))});
  BucketEventsCsvDownload d;
  d.datastore_ = datastore;
  d.bucket_id_ = bucket_id;
  d.start_ = start;
  d.end_ = end;
  d.limit_ = limit;
  d.exporter_ = std::move(exporter);
  d.staging_.emplace(std::move(*staging));
  d.content_disposition_ = attachment_disposition(fmt::format("tm-events-export-{}.csv", bucket_id));
  d.slot_ = std::move(slot);
  return d;
}

Outcome BucketEventsCsvDownload::reply() && {
  DownloadJob job;
  job.content_type = "text/csv";
  job.content_disposition = std::move(content_disposition_);
  job.stage = [ds = std::move(*datastore_), id = std::move(bucket_id_), start = start_, end = end_, limit = limit_,
               write = std::move(exporter_.csv)](tm_platform::StagingFile f) {
    return write(ds, id, start, end, limit, std::move(f));
  };
  // The file already exists from `create`, so the job gets it directly, where the JSON download
  // passes only the folder.
  job.staging = std::move(staging_);
  job.messages = {"Failed to create CSV staging file: {}", "CSV export serialization failed: {}",
                  "CSV staging rewind failed: {}"};
  job.slot = std::move(slot_);
  return staged_download(std::move(job));
}

}  // namespace tm_server::endpoints
