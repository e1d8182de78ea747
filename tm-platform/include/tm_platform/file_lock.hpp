// Exclusive whole-file locks between processes (flock, never fcntl locks,
// which belong to the process and vanish on any close of the file).
#pragma once

#include <expected>
#include <filesystem>
#include <system_error>

namespace tm_platform {

// An open lock file; the lock, once taken, ends when the object is destroyed.
// Each object is its own open file, so two objects in one process exclude
// each other like two processes do. Not thread-safe per object.
class FileLock {
 public:
  // Opens `path` for writing, creating it with `mode` when missing and never
  // truncating it. Takes no lock yet.
  static std::expected<FileLock, std::error_code> open(const std::filesystem::path& path, unsigned mode = 0600);

  FileLock(FileLock&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  FileLock& operator=(FileLock&& o) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock();

  // Tries the exclusive lock without waiting: true when taken, false when
  // another holder has it, or the OS error.
  std::expected<bool, std::error_code> try_lock();
  // Waits for the exclusive lock (retries interrupted waits).
  std::error_code lock();

 private:
  explicit FileLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace tm_platform
