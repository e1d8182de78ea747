// Anonymous staging files: a temporary file that has no name in any folder
// and that the OS removes when its last descriptor closes (also when the
// process dies), used to hold a whole document before it is sent on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string_view>
#include <system_error>

namespace tm_platform {

// The folder for staging files: $TMPDIR when it is an absolute path, else "/tmp".
std::filesystem::path staging_folder();

// Owns one descriptor opened for reading and writing; moving hands it on.
// Not thread-safe: one owner at a time uses it.
class StagingFile {
 public:
  // Creates a new anonymous file (mode 0600) in `folder`: O_TMPFILE with
  // O_EXCL, so it can never be given a name; where the file system has no
  // O_TMPFILE, a fresh mkstemp name that is unlinked at once. Fails with the
  // OS error (ENOENT for a missing folder, for instance).
  static std::expected<StagingFile, std::error_code> create(const std::filesystem::path& folder = staging_folder());
  // Takes over a descriptor handed back by another owner.
  static StagingFile adopt(int fd) { return StagingFile(fd); }

  StagingFile(StagingFile&& o) noexcept : fd_(o.release()) {}
  StagingFile& operator=(StagingFile&& o) noexcept;
  StagingFile(const StagingFile&) = delete;
  StagingFile& operator=(const StagingFile&) = delete;
  ~StagingFile();

  // Writes every byte at the current position (retrying short writes and EINTR).
  std::error_code write_all(std::string_view bytes);
  // Reads up to buf.size() bytes at the current position; 0 at the end.
  // EINTR is retried.
  std::expected<std::size_t, std::error_code> read(std::span<char> buf);
  // Seeks to the start.
  std::error_code rewind();
  // The file's length in bytes (fstat), wherever the position stands.
  std::expected<std::uint64_t, std::error_code> size() const;
  // Closes now (the OS deletes the file) and reports the error of close(2).
  std::error_code close();

  bool is_open() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  // Hands the descriptor over; this object no longer closes it.
  int release() {
    int f = fd_;
    fd_ = -1;
    return f;
  }

 private:
  explicit StagingFile(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace tm_platform
