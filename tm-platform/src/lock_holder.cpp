/*
 * Describes the process that holds a lock on a file, for use in messages. It builds the file's key
 * from its identity, looks for that key in the kernel's lock table and then reads the command line
 * of the process found.
 */
#include "tm_platform/lock_holder.hpp"

#include <charconv>
#include <sstream>

#include <sys/sysmacros.h>

#include <fmt/format.h>

#include "tm_platform/file_identity.hpp"
#include "tm_platform/file_read.hpp"
#include "tm_platform/utf8.hpp"

namespace tm_platform {
namespace {

// "1: FLOCK  ADVISORY  WRITE 1465 fe:00:10953330 0 EOF": the pid of a
// whole-file lock line on the file "maj:min:inode" (hex, hex, decimal).
std::optional<long> pid_on(std::string_view line, const std::string& file_key) {
  std::istringstream in{std::string(line)};
  std::string ordinal, kind, mode, access, pid, key;
  if (!(in >> ordinal >> kind >> mode >> access >> pid >> key)) return std::nullopt;
  // A waiting process has "->" in the second field, so its line is not taken for the holder's.
  if (kind != "FLOCK" || access != "WRITE" || key != file_key) return std::nullopt;
  long value = 0;
  auto [end, ec] = std::from_chars(pid.data(), pid.data() + pid.size(), value);
  // The whole field must be a positive number.
  if (ec != std::errc() || end != pid.data() + pid.size() || value <= 0) return std::nullopt;
  return value;
}

}  // namespace

std::optional<std::string> lock_holder(const std::filesystem::path& lock_file) {
  auto id = file_identity(lock_file, true);
  if (!id) return std::nullopt;
  const auto dev = static_cast<dev_t>(id->device);
  // Must match the table's spelling exactly: major 254 and minor 0 become "fe:00".
  const std::string key = fmt::format("{:02x}:{:02x}:{}", major(dev), minor(dev), id->inode);
  auto table = read_whole_file("/proc/locks");
  if (!table) return std::nullopt;
  std::string_view rest(*table);
  while (!rest.empty()) {
    const auto eol = rest.find('\n');
    const std::string_view line = rest.substr(0, eol);
    // A last line without a newline ends the loop.
    rest = eol == std::string_view::npos ? std::string_view() : rest.substr(eol + 1);
    auto pid = pid_on(line, key);
    if (!pid) continue;
    std::string command;
    if (auto raw = read_whole_file(fmt::format("/proc/{}/cmdline", *pid))) {
      // The kernel separates the arguments with zero bytes and also ends the last one with one.
      for (char c : *raw) command.push_back(c == '\0' ? ' ' : c);
      while (!command.empty() && command.back() == ' ') command.pop_back();
    }
    // The command line is empty or unreadable for some processes, for example one that has just
    // ended; the pid alone is then reported.
    if (command.empty()) return fmt::format("process {}", *pid);
    return fmt::format("process {} ({})", *pid, utf8_lossy(command));
  }
  return std::nullopt;
}

}  // namespace tm_platform
