#include "tm_server/endpoints/download.hpp"

#include <atomic>
#include <memory>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "tm_platform/fatal.hpp"
#include "tm_platform/log.hpp"
#include "tm_platform/os_error.hpp"
#include "tm_platform/pipe.hpp"
#include "tm_platform/utf8.hpp"

namespace tm_server::endpoints {

namespace {

constexpr std::string_view kTarget = "tm_server::endpoints::util";
// Beyond this many downloads at once the next waits for one to end: each
// holds a thread, a staging file as large as the document and a pipe.
constexpr std::size_t kMaxExportDownloads = 8;

// Set by the download's thread before it closes the pipe when the body it
// sent is not the whole document.
struct DownloadStatus {
  std::atomic<bool> failed{false};
};

class PipeBody final : public BodyStream {
 public:
  PipeBody(tm_platform::PipeEnd rd, std::shared_ptr<DownloadStatus> status)
      : rd_(std::move(rd)), status_(std::move(status)) {}
  std::expected<std::size_t, std::string> read(std::span<char> buf) override {
    auto n = rd_.read(buf);
    if (!n) return std::unexpected("export pipe read failed: " + tm_platform::os_error_text(n.error()));
    if (*n == 0 && status_->failed.load()) return std::unexpected(std::string("the download failed part-way"));
    return *n;
  }
  // The download's thread fills the pipe only once the document is staged.
  bool reads_wait() const override { return true; }

 private:
  tm_platform::PipeEnd rd_;
  std::shared_ptr<DownloadStatus> status_;
};

void run_download(DownloadJob job, tm_platform::PipeEnd wr, std::shared_ptr<DownloadStatus> status) {
  auto fail = [&] { status->failed.store(true); };
  std::optional<tm_platform::StagingFile> file = std::move(job.staging);
  if (!file) {
    auto created = tm_platform::StagingFile::create(job.staging_folder);
    if (!created) {
      TM_ERROR(kTarget, fmt::runtime(job.messages.create_staging), tm_platform::os_error_text(created.error()));
      return fail();  // the write end closes as the thread ends
    }
    file.emplace(std::move(*created));
  }
  auto staged = job.stage(std::move(*file));
  if (!staged) {
    TM_ERROR(kTarget, fmt::runtime(job.messages.stage_failed), staged.error().diagnostic());
    return fail();
  }
  if (auto ec = staged->rewind()) {
    TM_ERROR(kTarget, fmt::runtime(job.messages.rewind_failed), tm_platform::os_error_text(ec));
    return fail();
  }
  char block[8192];
  for (;;) {
    auto n = staged->read(block);
    if (!n) {
      TM_ERROR(kTarget, fmt::runtime(job.messages.copy_failed), tm_platform::os_error_text(n.error()));
      fail();
      break;
    }
    if (*n == 0) break;
    if (auto ec = wr.write_all(std::string_view(block, *n))) {
      TM_ERROR(kTarget, fmt::runtime(job.messages.copy_failed), tm_platform::os_error_text(ec));
      fail();
      break;
    }
  }
  wr.close();  // the body ends here
  staged->close();
}

// A "/" too: a bucket id such as "../../x" must not make the name a path
// that a browser or a download tool could follow out of its folder.
bool is_refused(char32_t c) {
  return c <= 0x1F || (c >= 0x7F && c <= 0x9F) || c == U'"' || c == U';' || c == U'\\' || c == U'/';
}

}  // namespace

std::string sanitize_header_filename(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  std::size_t i = 0;
  while (i < name.size()) {
    unsigned char b = static_cast<unsigned char>(name[i]);
    std::size_t len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
    if (len == 0 || i + len > name.size() || !tm_platform::is_valid_utf8(name.substr(i, len))) {
      out += '_';
      ++i;
      continue;
    }
    char32_t c = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
    for (std::size_t k = 1; k < len; ++k) c = (c << 6) | (static_cast<unsigned char>(name[i + k]) & 0x3F);
    if (is_refused(c))
      out += '_';
    else
      out.append(name.substr(i, len));
    i += len;
  }
  return out;
}

std::string attachment_disposition(std::string_view file_name) {
  return "attachment; filename=\"" + sanitize_header_filename(file_name) + "\"";
}

DownloadSlots::Slot& DownloadSlots::Slot::operator=(Slot&& o) noexcept {
  if (this != &o) {
    release();
    owner_ = std::exchange(o.owner_, nullptr);
  }
  return *this;
}

void DownloadSlots::Slot::release() {
  if (owner_) std::exchange(owner_, nullptr)->release_one();
}

void DownloadSlots::release_one() {
  {
    std::lock_guard lock(mu_);
    --used_;
  }
  freed_.notify_one();
}

DownloadSlots::Slot DownloadSlots::take() {
  std::unique_lock lock(mu_);
  freed_.wait(lock, [this] { return used_ < capacity_; });
  ++used_;
  return Slot(this);
}

std::size_t DownloadSlots::in_use() const {
  std::lock_guard lock(mu_);
  return used_;
}

DownloadSlots& DownloadSlots::exports() {
  static DownloadSlots slots(kMaxExportDownloads);
  return slots;
}

DownloadThreads::~DownloadThreads() {
  for (auto& r : running_) r.thread.join();
}

void DownloadThreads::start(std::move_only_function<void()> work) {
  std::lock_guard lock(mu_);
  std::erase_if(running_, [](Running& r) {
    if (!r.ended->load()) return false;
    r.thread.join();
    return true;
  });
  auto ended = std::make_shared<std::atomic<bool>>(false);
  running_.push_back({std::thread([work = std::move(work), ended]() mutable {
                        // Named for the OS only: its panic lines keep "<unnamed>".
                        tm_platform::set_os_thread_name("tm-download");
                        work();
                        ended->store(true);
                      }),
                      ended});
}

Outcome start_download_stream(DownloadJob job, DownloadThreads& threads) {
  auto pipe = tm_platform::make_pipe();
  if (!pipe) {
    TM_ERROR(kTarget, fmt::runtime(job.messages.open_pipe), tm_platform::os_error_text(pipe.error()));
    return Outcome::error(500);
  }
  auto status = std::make_shared<DownloadStatus>();
  auto content_type = job.content_type;
  auto disposition = job.content_disposition;
  try {
    threads.start([job = std::move(job), wr = std::move(pipe->second), status]() mutable {
      run_download(std::move(job), std::move(wr), status);
    });
  } catch (const std::system_error& e) {
    TM_ERROR(kTarget, "Failed to start the export thread: {}", e.what());
    return Outcome::error(500);
  }
  Response r = Response::streamed(200, std::move(content_type),
                                  std::make_unique<PipeBody>(std::move(pipe->first), std::move(status)));
  r.headers.set("Content-Disposition", std::move(disposition));
  r.piece_size = 4096;
  return Outcome::success(std::move(r));
}

}  // namespace tm_server::endpoints
