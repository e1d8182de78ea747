// The two export downloads: the JSON export document of one bucket or of all
// buckets, and one bucket's events in a window as CSV. Construction checks
// the bucket and takes a download's place; reply() then has the document
// written into a staging file and answers with it, or with the reason it
// could not be written (download.hpp). Thread-safe to build on any worker.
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

// How a download has the datastore write its document into the staging
// file (run by reply(); see StageDocument).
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
  // Writes the document, then answers 200 "application/json" with it, or
  // the failure as a JSON error (500 "Failed to create export staging
  // file: {}", the export's own error such as "Failed to write export: No
  // space left on device"). Blocks while the document is written: call it
  // on a heavy worker. Consumes the download.
  Outcome reply() &&;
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
  // Writes the rows, then answers 200 "text/csv" with them, or the failure
  // as a JSON error, as BucketsExportDownload::reply() does. Consumes the
  // download.
  Outcome reply() &&;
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
