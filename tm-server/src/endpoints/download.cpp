#include "tm_server/endpoints/download.hpp"

#include <memory>

#include <fmt/format.h>

#include "tm_platform/log.hpp"
#include "tm_platform/os_error.hpp"
#include "tm_platform/utf8.hpp"
#include "resource_reply.hpp"
#include "staged_reply.hpp"

namespace tm_server::endpoints {

namespace {

constexpr std::string_view kTarget = "tm_server::endpoints::util";
// Beyond this many downloads at once the next waits for one to end: each
// holds a staging file as large as the document until its body is sent.
constexpr std::size_t kMaxExportDownloads = 8;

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

Outcome staged_download(DownloadJob job) {
  auto failed = [](std::string why) {
    TM_ERROR(kTarget, "{}", why);
    return detail::reply_error(HttpErrorJson{500, std::move(why)});
  };
  std::optional<tm_platform::StagingFile> file = std::move(job.staging);
  if (!file) {
    auto created = tm_platform::StagingFile::create(job.staging_folder);
    if (!created)
      return failed(fmt::format(fmt::runtime(job.messages.create_staging), tm_platform::os_error_text(created.error())));
    file.emplace(std::move(*created));
  }
  auto staged = job.stage(std::move(*file));
  if (!staged) {
    TM_ERROR(kTarget, fmt::runtime(job.messages.stage_failed), staged.error().diagnostic());
    return detail::reply_datastore_error(std::move(staged.error()));
  }
  auto size = staged->size();
  if (!size) return failed(fmt::format(fmt::runtime(job.messages.rewind_failed), tm_platform::os_error_text(size.error())));
  // The place is let go with the body, once it has been sent or abandoned.
  auto held = std::make_shared<DownloadSlots::Slot>(std::move(job.slot));
  auto reply = detail::staged_reply(200, std::move(job.content_type), std::move(*staged), *size, std::move(held));
  if (!reply)
    return failed(fmt::format(fmt::runtime(job.messages.rewind_failed), tm_platform::os_error_text(reply.error())));
  reply->headers.set("Content-Disposition", std::move(job.content_disposition));
  return Outcome::success(std::move(*reply));
}

}  // namespace tm_server::endpoints
