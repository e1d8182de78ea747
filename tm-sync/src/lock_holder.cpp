/*
 * Finds a lock's owner by turning the lock file into the device and inode key the kernel prints,
 * scanning /proc/locks for it, and reading the command line of the pid found there. The error text
 * is built on top of that lookup. A step that fails gives nullopt rather than an error, and the
 * text then says "another process". The answer is a snapshot, since the holder may exit between
 * the reads.
 */
#include "lock_holder.hpp"

#include <charconv>
#include <sstream>

#include <sys/sysmacros.h>

#include <fmt/format.h>

#include "tm_client/single_instance.hpp"
#include "tm_platform/file_identity.hpp"
#include "tm_platform/file_read.hpp"
#include "tm_platform/utf8.hpp"

namespace tm_sync {
namespace {

// "1: FLOCK  ADVISORY  WRITE 1465 fe:00:10953330 0 EOF": the pid of a
// whole-file lock line on the file "maj:min:inode" (hex, hex, decimal).
std::optional<long> pid_on(std::string_view line, const std::string& file_key) {
  std::istringstream in{std::string(line)};
  std::string ordinal, kind, mode, access, pid, key;
  // A process still waiting for the lock is listed with "->" before the kind, which shifts the
  // fields, so the kind test below drops it.
  if (!(in >> ordinal >> kind >> mode >> access >> pid >> key)) return std::nullopt;
  if (kind != "FLOCK" || access != "WRITE" || key != file_key) return std::nullopt;
  long value = 0;
  auto [end, ec] = std::from_chars(pid.data(), pid.data() + pid.size(), value);
  // The whole field must be a positive number; the kernel prints 0 or -1 where it has no usable
  // pid to show.
  if (ec != std::errc() || end != pid.data() + pid.size() || value <= 0) return std::nullopt;
  return value;
}

}  // namespace

std::optional<std::string> lock_holder(const std::filesystem::path& lock_file) {
  auto id = tm_platform::file_identity(lock_file, true);
  if (!id) return std::nullopt;
  const auto dev = static_cast<dev_t>(id->device);
  // Must match the kernel's spelling exactly, as keys are compared as text: major 8, minor 1,
  // inode 42 gives "08:01:42".
  const std::string key = fmt::format("{:02x}:{:02x}:{}", major(dev), minor(dev), id->inode);
  auto table = tm_platform::read_whole_file("/proc/locks");
  if (!table) return std::nullopt;
  std::string_view rest(*table);
  while (!rest.empty()) {
    const auto eol = rest.find('\n');
    const std::string_view line = rest.substr(0, eol);
    // A last line without a newline empties the rest, which ends the loop.
    rest = eol == std::string_view::npos ? std::string_view() : rest.substr(eol + 1);
    auto pid = pid_on(line, key);
    if (!pid) continue;
    std::string command;
    // Arguments are separated and ended by NUL bytes, hence the spaces and the trimming. A process
    // that is gone or has no command line is reported by pid alone.
    if (auto raw = tm_platform::read_whole_file(fmt::format("/proc/{}/cmdline", *pid))) {
      for (char c : *raw) command.push_back(c == '\0' ? ' ' : c);
      while (!command.empty() && command.back() == ' ') command.pop_back();
    }
    if (command.empty()) return fmt::format("process {}", *pid);
    return fmt::format("process {} ({})", *pid, tm_platform::utf8_lossy(command));
  }
  return std::nullopt;
}

std::string already_running_text(std::string_view host, std::uint16_t port) {
  auto dir = tm_client::lock_dir();
  // Host and port must be the ones the client was created with, in the same spelling, or the path
  // would name a different lock file.
  const std::string name = tm_client::lock_name("tm-sync", host, port);
  if (!dir) return "Another instance is already running";
  const std::filesystem::path file = *dir / name;
  const auto holder = lock_holder(file);
  return fmt::format(
      "Another tm-sync for the server at {} port {} is already running: {} holds the lock file {}; stop it (a "
      "daemon ends on Ctrl-C or SIGTERM) or wait for it to finish, then run this again (`tm-sync status` needs no "
      "lock and runs beside it)",
      host, port, holder.value_or("another process"), file.string());
}

}  // namespace tm_sync
