// The plumbing of file downloads: the Content-Disposition value, a bound on
// downloads in flight (more wait their turn), and the streamed reply whose body a thread of the
// download's own fills from a staging file through a pipe. Once the 200 has
// gone out, a failure can no longer change the status: the body then ends
// with a read error, so the server cuts the transfer off (no final chunk)
// instead of ending it as if the file were whole.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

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

// Owns the threads of downloads: those that have ended are joined as new
// ones start, the rest when it is destroyed. A thread blocked on a full pipe
// ends only once the reply body reading it is gone, so destroy this after
// the server that sends those bodies. Thread-safe.
class DownloadThreads {
 public:
  DownloadThreads() = default;
  DownloadThreads(const DownloadThreads&) = delete;
  DownloadThreads& operator=(const DownloadThreads&) = delete;
  ~DownloadThreads();
  // Runs `work` on a new thread (OS name "tm-download"). Throws
  // std::system_error when the system refuses the thread.
  void start(std::move_only_function<void()> work);

 private:
  struct Running {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> ended;
  };
  std::mutex mu_;
  std::vector<Running> running_;
};

// Writes the whole document into the staging file and hands the file back,
// positioned after the document. On failure the file is gone (closed).
using StageDocument = std::function<tm_datastore::Result<tm_platform::StagingFile>(tm_platform::StagingFile)>;

// The log lines of one kind of download (each holds one "{}").
struct DownloadMessages {
  std::string open_pipe;     // the pipe cannot be created
  std::string create_staging;// the thread cannot create the staging file
  std::string stage_failed;  // the document cannot be written (error in its diagnostic form)
  std::string rewind_failed;
  std::string copy_failed;   // a read of the file or a write into the pipe failed
};

// Everything the download's thread takes by value.
struct DownloadJob {
  std::string content_type;
  std::string content_disposition;
  StageDocument stage;
  std::optional<tm_platform::StagingFile> staging;  // none: the thread creates it
  std::filesystem::path staging_folder = tm_platform::staging_folder();  // where it does
  DownloadMessages messages;
  DownloadSlots::Slot slot;                         // released when the thread ends
};

// The responder step: creates the pipe, starts the thread on `threads` and
// answers 200 with the job's Content-Type and Content-Disposition and a body
// read from the pipe in pieces of at most 4096 bytes. A pipe or thread that
// cannot be had fails the request with a bare 500 (logged). Log target
// tm_server::endpoints::util.
Outcome start_download_stream(DownloadJob job, DownloadThreads& threads);

}  // namespace tm_server::endpoints
