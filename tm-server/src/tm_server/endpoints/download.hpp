// The plumbing of file downloads: the Content-Disposition value, a bound on
// downloads in flight (more wait their turn), and the reply that writes the
// whole document into a staging file before its status line, so that the
// status tells whether the document could be written, and then sends it
// from that file with its length.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "tm_datastore/error.hpp"
#include "tm_platform/staging_file.hpp"
#include "tm_server/endpoints/http.hpp"

namespace tm_server::endpoints {

// Copies the name by Unicode character, putting "_" in place of the control
// characters U+0000-U+001F and U+007F-U+009F, '"', ';', '\' and '/' (so the
// name holds no path). Bytes that are not UTF-8 become "_" too. Pure.
std::string sanitize_header_filename(std::string_view name);

// `attachment; filename="<sanitised name>"`.
std::string attachment_disposition(std::string_view file_name);

// Counts downloads in flight against a bound. Thread-safe.
class DownloadSlots {
 public:
  class Slot {
   public:
    Slot() = default;
    explicit Slot(DownloadSlots* owner) : owner_(owner) {}
    Slot(Slot&& o) noexcept : owner_(std::exchange(o.owner_, nullptr)) {}
    Slot& operator=(Slot&& o) noexcept;
    ~Slot() { release(); }
    void release();

   private:
    DownloadSlots* owner_ = nullptr;
  };

  explicit DownloadSlots(std::size_t capacity) : capacity_(capacity) {}
  // A slot, once fewer than `capacity` downloads are in flight: extra ones
  // wait their turn. A download whose client stops reading holds its slot
  // until the send time-out cuts the client off.
  Slot take();
  std::size_t in_use() const;
  std::size_t capacity() const { return capacity_; }

  // The server's bound on export downloads.
  static DownloadSlots& exports();

 private:
  void release_one();

  std::size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable freed_;
  std::size_t used_ = 0;
};

// Writes the whole document into the staging file and hands the file back,
// positioned after the document. On failure the file is gone (closed).
using StageDocument = std::function<tm_datastore::Result<tm_platform::StagingFile>(tm_platform::StagingFile)>;

// The log lines of one kind of download (each holds one "{}").
struct DownloadMessages {
  std::string create_staging;  // the staging file cannot be created
  std::string stage_failed;    // the document cannot be written (error in its diagnostic form)
  std::string rewind_failed;   // the staged document cannot be read back from its start
};

// Everything a download takes.
struct DownloadJob {
  std::string content_type;
  std::string content_disposition;
  StageDocument stage;
  std::optional<tm_platform::StagingFile> staging;  // none: created in staging_folder
  std::filesystem::path staging_folder = tm_platform::staging_folder();
  DownloadMessages messages;
  DownloadSlots::Slot slot;  // let go once the body has been sent or abandoned
};

// The responder step. Stages the whole document on the calling thread (a
// heavy worker) before anything is answered, so that a failure, a full disk
// among them, is answered as such: a JSON error with the reason (the
// datastore's errors mapped as usual, so 404 for a bucket deleted meanwhile,
// else 500), logged at error level with the job's message. Then 200 with
// the job's Content-Type and Content-Disposition and the document as a body
// of known length, read from the staging file in pieces; a read that fails
// part-way cuts the transfer off. Log target tm_server::endpoints::util.
Outcome staged_download(DownloadJob job);

}  // namespace tm_server::endpoints
