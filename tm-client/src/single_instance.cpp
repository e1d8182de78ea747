/*
 * Lets one client per name, host and port run at a time, by means of a lock on a file in the
 * user's data folder. A caller builds the file's name with lock_name() and passes it to acquire(),
 * which makes the folder from lock_dir(), opens the file there and tries the lock. The
 * SingleInstance it returns owns the open lock, so the claim lasts as long as that object or the
 * one it is moved to. Failures come back as a SingleInstanceError, with one text for users and one
 * for debugging.
 */
#include "tm_client/single_instance.hpp"

#include <cerrno>

#include "tm_models/json.hpp"
#include "tm_platform/dir_entries.hpp"
#include "tm_platform/known_folders.hpp"
#include "tm_platform/log.hpp"
#include "tm_platform/os_error.hpp"

namespace tm_client {
namespace {

constexpr std::string_view kTarget = "tm_client::single_instance";

// The percent sign is escaped as well, so that two different texts can't give the same result:
// "a/b" becomes "a%2Fb", while a literal "a%2Fb" becomes "a%252Fb".
void append_component(std::string& out, std::string_view text) {
  for (char c : text) {
    if (c == '%') out += "%25";
    else if (c == '/') out += "%2F";
    else if (c == '\0') out += "%00";
    else out.push_back(c);
  }
}

bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

// A slash or ".." would lead out of the lock folder, and a NUL would cut the name short in a
// system call.
bool single_file_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

}  // namespace

std::string SingleInstanceError::to_string() const {
  switch (kind_) {
    case Kind::AlreadyRunning: return "Another instance is already running";
    case Kind::Io: return "IO error: " + tm_platform::os_error_text(ec_);
    case Kind::LockDirCreation: return "Failed to create lock directory";
  }
  return {};
}

std::string SingleInstanceError::debug_string() const {
  switch (kind_) {
    case Kind::AlreadyRunning: return "AlreadyRunning";
    case Kind::Io:
      return "Io(Os { code: " + std::to_string(ec_.value()) + ", message: " + tm_models::debug_quoted(ec_.message()) +
             " })";
    case Kind::LockDirCreation: return "LockDirCreation";
  }
  return {};
}

std::string lock_name(std::string_view name, std::string_view host, std::uint16_t port) {
  std::string out;
  append_component(out, name);
  out += "-at-";
  append_component(out, ascii_iequals(host, "localhost") ? std::string_view("127.0.0.1") : host);
  out += "-on-";
  out += std::to_string(port);
  return out;
}

std::optional<std::filesystem::path> lock_dir() {
  auto base = tm_platform::local_data_dir();
  if (!base) return std::nullopt;
  return *base / "timora" / "client_locks";
}

std::expected<SingleInstance, SingleInstanceError> SingleInstance::acquire(std::string_view name) {
  auto dir = lock_dir();
  if (!dir) return std::unexpected(SingleInstanceError::lock_dir_creation());
  // make_dirs() gives something that tests true on failure. What went wrong is dropped here, and
  // the caller only learns that the folder could not be made.
  if (tm_platform::make_dirs(*dir, 0700)) return std::unexpected(SingleInstanceError::lock_dir_creation());
  if (!single_file_name(name)) {
    return std::unexpected(SingleInstanceError::io(std::make_error_code(std::errc::invalid_argument)));
  }
  std::filesystem::path path = *dir / std::string(name);
  TM_DEBUG(kTarget, "SingleInstance lockfile: {}", tm_models::debug_quoted(path.string()));
  auto file = tm_platform::FileLock::open(path, 0600);
  if (!file) return std::unexpected(SingleInstanceError::io(file.error()));
  // Two layers: no value means that the locking call itself failed, while a value of false means
  // that another holder has the lock.
  auto taken = file->try_lock();
  if (!taken) return std::unexpected(SingleInstanceError::io(taken.error()));
  if (!*taken) {
    TM_ERROR(kTarget, "Another instance is already running");
    return std::unexpected(SingleInstanceError::already_running());
  }
  // The open file moves into the result. Were it left behind, it would be closed on return and the
  // lock would go with it.
  return SingleInstance(std::move(*file), std::move(path));
}

}  // namespace tm_client
