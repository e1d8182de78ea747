// The two export downloads: the JSON export document of one bucket or of all
// buckets, and one bucket's events in a window as CSV. Construction does
// every check that can still change the status (answered as ordinary JSON
// errors); start_stream() then answers 200 with the file name and streams
// the document that the writer's datastore worker writes into a staging file
// (download.hpp). Thread-safe to build on any request worker.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "tm_datastore/datastore.hpp"
#include "tm_models/time.hpp"
#include "tm_platform/staging_file.hpp"
#include "tm_server/endpoints/download.hpp"
#include "tm_server/endpoints/api_json.hpp"

namespace tm_server::endpoints {

// How a download has the writer's datastore write its document into the
// staging file (both run on the download's own thread; see StageDocument).
struct DocumentExporter {
  std::function<tm_datastore::Result<tm_platform::StagingFile>(
      const tm_datastore::Datastore&, const std::optional<std::string>& bucket_id, tm_platform::StagingFile)>
      json;
  std::function<tm_datastore::Result<tm_platform::StagingFile>(
      const tm_datastore::Datastore&, const std::string& bucket_id, std::optional<tm_models::Instant> start,
      std::optional<tm_models::Instant> end, std::optional<std::uint64_t> limit, tm_platform::StagingFile)>
      csv;
  // Where the staging file is created.
  std::filesystem::path staging_folder = tm_platform::staging_folder();
};

class BucketsExportDownload {
 public:
  // With an id: 404 "The requested bucket '{}' does not exist" for an unknown
  // one; file "tm-bucket-export_{id}.json". Without: every bucket; the file is
  // named after the only bucket when there is exactly one, else
  // "tm-buckets-export.json". Waits while too many downloads are in flight;
  // other datastore failures by the usual mapping.
  static std::expected<BucketsExportDownload, HttpErrorJson> create(const tm_datastore::Datastore& datastore,
                                                                    const std::optional<std::string>& bucket_id,
                                                                    DocumentExporter exporter);
  // 200 "application/json" with the document, or a bare 500 when no pipe or
  // thread can be had. The thread runs on `threads`. Consumes the download.
  Outcome start_stream(DownloadThreads& threads) &&;
  const std::string& content_disposition() const { return content_disposition_; }

 private:
  BucketsExportDownload() = default;
  std::optional<tm_datastore::Datastore> datastore_;
  std::optional<std::string> bucket_id_;
  DocumentExporter exporter_;
  std::string content_disposition_;
  DownloadSlots::Slot slot_;
};

class BucketEventsCsvDownload {
 public:
  // 404 for an unknown bucket; the window is probed (limit 1) so that an
  // unreadable stored event fails here; 500 "Failed to create CSV staging
  // file: {}"; waits while too many downloads are in flight. File
  // "tm-events-export-{id}.csv". The bounds must fit signed 64-bit
  // nanoseconds (the caller checks).
  static std::expected<BucketEventsCsvDownload, HttpErrorJson> create(const tm_datastore::Datastore& datastore,
                                                                      const std::string& bucket_id,
                                                                      std::optional<tm_models::Instant> start,
                                                                      std::optional<tm_models::Instant> end,
                                                                      std::optional<std::uint64_t> limit,
                                                                      DocumentExporter exporter);
  // 200 "text/csv" with the rows, or a bare 500. The thread runs on
  // `threads`. Consumes the download.
  Outcome start_stream(DownloadThreads& threads) &&;
  const std::string& content_disposition() const { return content_disposition_; }

 private:
  BucketEventsCsvDownload() = default;
  std::optional<tm_datastore::Datastore> datastore_;
  std::string bucket_id_;
  std::optional<tm_models::Instant> start_, end_;
  std::optional<std::uint64_t> limit_;
  std::optional<tm_platform::StagingFile> staging_;
  DocumentExporter exporter_;
  std::string content_disposition_;
  DownloadSlots::Slot slot_;
};

}  // namespace tm_server::endpoints
