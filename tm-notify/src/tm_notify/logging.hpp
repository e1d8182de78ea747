// The notifier's log: "[time LEVEL target] message" lines to standard error
// and, appended, to "tm-notify.log" under the local data folder. The file is
// rotated only here, at start-up, when it has grown past 32 MiB.
#pragma once

#include <cstdint>
#include <ctime>
#include <expected>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>

#include "tm_notify/error.hpp"
#include "tm_platform/log.hpp"

namespace tm_notify::logging {

inline constexpr std::string_view kTarget = "tm_notify::logging";
inline constexpr std::string_view kLogFileName = "tm-notify.log";
// Only a larger file is rotated.
inline constexpr std::uint64_t kRotateAboveBytes = 33'554'432;
inline constexpr std::size_t kRotatedKept = 5;

// "[%Y-%m-%d %H:%M:%S LEVEL target] message" with the current local time; no
// line feed, no colours. Thread-safe.
std::string format_log_line(const tm_platform::log::Record& record);

// Whether the folder entry `name` (taken as text, invalid bytes replaced) is
// a rotated log of `stem`: "<stem>." ... ".log", but never "<stem>.log". Pure.
bool is_rotated_log(std::string_view name, std::string_view stem);

// Start-up rotation of `log_file`: when it exists and holds more than
// kRotateAboveBytes, renames it to "<stem>.<local time %Y-%m-%d_%H-%M-%S of
// `now`>.log" (replacing a file of that name), then deletes the oldest
// rotated files (by modification time) beyond the newest kRotatedKept. A
// missing or unreadable file is left alone. Errors carry the system's text
// ("Failed to get log dir" / "Failed to get log filename" for a path without
// folder or stem); deletion stops at the first failure. Start-up only.
std::expected<void, Error> rotate_log(const std::filesystem::path& log_file, std::time_t now);

// Writes every record as one whole line to standard error and to the open
// file `file_fd` (owned), each line written through at once. A line that
// cannot be written is dropped. Thread-safe: lines never interleave.
class LineSink : public tm_platform::log::Sink {
 public:
  LineSink(int stderr_fd, int file_fd);
  ~LineSink() override;
  LineSink(const LineSink&) = delete;
  LineSink& operator=(const LineSink&) = delete;
  void write(const tm_platform::log::Record& record) override;

 private:
  std::mutex mu_;
  int stderr_fd_;
  int file_fd_;
};

// Finds the log folder (local data folder, "timora", "Logs", "tm-notify";
// "Failed to get local data dir" without one), creates it, rotates the file,
// opens it for appending and installs the process-wide logger at info, or
// debug with `verbose`, for every target. Gives the log file's path. Fails
// with "Failed to initialize logger: …" when a logger is installed already.
// Once per process, before anything is logged.
std::expected<std::filesystem::path, Error> setup_logging(bool verbose);

}  // namespace tm_notify::logging
