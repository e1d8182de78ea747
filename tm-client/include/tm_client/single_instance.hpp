// One running instance per client name, server host and port: a lock file in
// "client_locks" of the "timora" folder under the local application-data
// folder, shared by every profile.
#pragma once

#include <expected>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "tm_platform/file_lock.hpp"

namespace tm_client {

class SingleInstanceError {
 public:
  enum class Kind { AlreadyRunning, Io, LockDirCreation };
  static SingleInstanceError already_running() { return SingleInstanceError(Kind::AlreadyRunning, {}); }
  static SingleInstanceError io(std::error_code ec) { return SingleInstanceError(Kind::Io, ec); }
  static SingleInstanceError lock_dir_creation() { return SingleInstanceError(Kind::LockDirCreation, {}); }

  Kind kind() const { return kind_; }
  std::error_code os_error() const { return ec_; }  // Io only
  // "Another instance is already running", "IO error: {os error text}",
  // "Failed to create lock directory".
  std::string to_string() const;
  // "AlreadyRunning", "Io(Os { code: 2, message: \"…\" })", "LockDirCreation".
  std::string debug_string() const;

 private:
  SingleInstanceError(Kind k, std::error_code ec) : kind_(k), ec_(ec) {}
  Kind kind_;
  std::error_code ec_;
};

// The lock name "{name}-at-{host}-on-{port}" as one file name: the host
// "localhost" in any ASCII case is written "127.0.0.1"; "%", "/" and NUL in
// the name and host are written %25, %2F and %00 so that the name never
// leaves the lock folder.
std::string lock_name(std::string_view name, std::string_view host, std::uint16_t port);

// Holds the lock from a successful acquire() until destruction. The file is
// never removed: removing it would let a second instance lock a new file
// while the first still holds the old one. Movable; not thread-safe per
// object (processes and separate objects exclude each other).
class SingleInstance {
 public:
  // Creates the lock folder (with parents), opens the file `lock_name` in it
  // and takes its exclusive lock without waiting. Errors: LockDirCreation when
  // there is no local data folder or the folder cannot be made;
  // AlreadyRunning (logged at error, target tm_client::single_instance) when
  // another holder has the lock; Io for any other failure, a lock name that
  // is not a single file name included. Logs the path at debug first.
  static std::expected<SingleInstance, SingleInstanceError> acquire(std::string_view lock_name);

  const std::filesystem::path& path() const { return path_; }

 private:
  SingleInstance(tm_platform::FileLock lock, std::filesystem::path path)
      : lock_(std::move(lock)), path_(std::move(path)) {}
  tm_platform::FileLock lock_;
  std::filesystem::path path_;
};

// The lock folder, or nullopt when there is no local data folder. Creates
// nothing.
std::optional<std::filesystem::path> lock_dir();

}  // namespace tm_client
