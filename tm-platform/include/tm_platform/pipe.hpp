// Anonymous OS pipes (pipe2, default buffer size) with owned ends.
#pragma once

#include <cstddef>
#include <expected>
#include <span>
#include <string_view>
#include <system_error>
#include <utility>

namespace tm_platform {

// One end of a pipe, closed on destruction. Not thread-safe: each end has
// one user; the two ends may be used from different threads.
class PipeEnd {
 public:
  PipeEnd() = default;
  PipeEnd(PipeEnd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  PipeEnd& operator=(PipeEnd&& o) noexcept;
  PipeEnd(const PipeEnd&) = delete;
  PipeEnd& operator=(const PipeEnd&) = delete;
  ~PipeEnd();

  // Read end: up to buf.size() bytes, blocking until some arrive; 0 once every
  // write end is closed and the pipe is empty. EINTR is retried.
  std::expected<std::size_t, std::error_code> read(std::span<char> buf);
  // Write end: every byte, blocking while the pipe is full. EPIPE once the
  // read end is closed (SIGPIPE must be ignored, as the server does).
  std::error_code write_all(std::string_view bytes);
  // Closes now; closing the write end is what ends the reader's stream.
  void close();
  bool is_open() const { return fd_ >= 0; }
  int fd() const { return fd_; }

 private:
  friend std::expected<std::pair<PipeEnd, PipeEnd>, std::error_code> make_pipe();
  explicit PipeEnd(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// A new pipe as (read end, write end), both close-on-exec. Fails with the OS
// error (EMFILE, ...). Thread-safe.
std::expected<std::pair<PipeEnd, PipeEnd>, std::error_code> make_pipe();

}  // namespace tm_platform
