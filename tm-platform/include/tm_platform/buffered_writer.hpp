// A buffered writer over an open file descriptor, for streamed output such as
// exports: callers append to the buffer, which is written out whenever it holds
// at least `capacity` bytes, and on flush().
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <system_error>

namespace tm_platform {

class BufferedWriter {
 public:
  // Does not take ownership of `fd`. Not thread-safe.
  explicit BufferedWriter(int fd, std::size_t capacity = 8192);
  ~BufferedWriter() = default;
  BufferedWriter(const BufferedWriter&) = delete;
  BufferedWriter& operator=(const BufferedWriter&) = delete;

  // The pending bytes; append to it, then call commit().
  std::string& buffer() { return buf_; }

  // Writes the buffer out when it holds at least `capacity` bytes.
  std::error_code commit() { return buf_.size() >= capacity_ ? flush() : std::error_code{}; }
  std::error_code write(std::string_view bytes) {
    buf_.append(bytes);
    return commit();
  }
  // Writes every pending byte. After an error the buffer is left as it was.
  std::error_code flush();

 private:
  int fd_;
  std::size_t capacity_;
  std::string buf_;
};

}  // namespace tm_platform
