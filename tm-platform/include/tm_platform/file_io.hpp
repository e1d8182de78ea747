// Whole-file reads and a small owned file handle, with OS errors reported.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace tm_platform {

// The whole content of `path` (links followed). Fails with the OS error;
// a folder fails with EISDIR. Thread-safe.
std::expected<std::string, std::error_code> read_file(const std::filesystem::path& path);

// An open file descriptor, closed on destruction. Not thread-safe.
class File {
 public:
  // Opens for writing, creating the file with `mode` when missing and
  // truncating it otherwise.
  static std::expected<File, std::error_code> create_truncate(const std::filesystem::path& path, unsigned mode);
  // Opens for appending, creating the file with `mode` when missing; never truncates.
  static std::expected<File, std::error_code> open_append(const std::filesystem::path& path, unsigned mode);
  // Creates a new file; fails with EEXIST when the name is taken.
  static std::expected<File, std::error_code> create_new(const std::filesystem::path& path, unsigned mode);

  File(File&& o) noexcept : fd_(o.release()) {}
  File& operator=(File&& o) noexcept;
  ~File();

  // Writes every byte (retrying short writes and EINTR).
  std::error_code write_all(std::string_view bytes);
  // fsync: the data and metadata reach the disk.
  std::error_code sync();
  // Closes now and reports the error of close(2).
  std::error_code close();
  int fd() const { return fd_; }
  // Hands the descriptor over; the File no longer closes it.
  int release() {
    int f = fd_;
    fd_ = -1;
    return f;
  }

 private:
  static std::expected<File, std::error_code> open_flags(const std::filesystem::path& path, int flags, unsigned mode);
  explicit File(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// fsync of a folder, so that a rename or creation inside it is durable.
std::error_code sync_dir(const std::filesystem::path& folder);

}  // namespace tm_platform
