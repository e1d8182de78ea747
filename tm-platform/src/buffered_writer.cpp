/*
 * Empties the writer's buffer into its descriptor, retrying interrupted and short writes.
 */
#include "tm_platform/buffered_writer.hpp"

#include <cerrno>

#include <unistd.h>

#include "tm_platform/fault_injection.hpp"

namespace tm_platform {

BufferedWriter::BufferedWriter(int fd, std::size_t capacity) : fd_(fd), capacity_(capacity) {
  buf_.reserve(capacity + capacity / 2);
}

std::error_code BufferedWriter::flush() {
  if (buf_.empty()) return {};
  // An injected fault returns before anything is written, so the buffer stays whole.
  if (auto ec = faults::injected(faults::Op::Write)) return ec;
  std::size_t done = 0;
  while (done < buf_.size()) {
    ssize_t n = ::write(fd_, buf_.data() + done, buf_.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Only the written part is dropped: if 4 of 10 bytes went out, the next flush starts with
      // the fifth.
      buf_.erase(0, done);
      return {errno, std::system_category()};
    }
    done += static_cast<std::size_t>(n);
  }
  buf_.clear();
  return {};
}

}  // namespace tm_platform
