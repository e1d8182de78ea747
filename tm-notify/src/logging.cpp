/*
 * Writes the program's log to stderr and to a file in the user's local data folder. setup_logging
 * takes its steps in a fixed order: make the folder, rotate a file that has grown too large, open
 * the file for appending, install the sink. A step that returns an Error ends the setup before the
 * sink is installed. Afterwards each record is formatted once by LineSink and the same line goes
 * to both outputs under one lock.
 */
#include "tm_notify/logging.hpp"

#include <algorithm>
#include <memory>
#include <vector>

#include <unistd.h>

#include <fmt/format.h>

#include "tm_platform/dir_entries.hpp"
#include "tm_platform/dir_ops.hpp"
#include "tm_platform/fd_io.hpp"
#include "tm_platform/file_io.hpp"
#include "tm_platform/file_meta.hpp"
#include "tm_platform/known_folders.hpp"
#include "tm_platform/local_time.hpp"
#include "tm_platform/os_error.hpp"
#include "tm_platform/utf8.hpp"

namespace tm_notify::logging {
namespace {

namespace fs = std::filesystem;
using tm_platform::log::Level;

constexpr unsigned kLogFileMode = 0644;

Error os_error(const std::error_code& ec) { return Error{tm_platform::os_error_text(ec), {}}; }

// The OS text, then what was being done and where.
Error os_error_at(const std::error_code& ec, std::string_view doing, const fs::path& where) {
  return Error{fmt::format("{} ({} {})", tm_platform::os_error_text(ec), doing, where.string()), {}};
}

}  // namespace

std::string format_log_line(const tm_platform::log::Record& record) {
  return fmt::format("[{} {} {}] {}", tm_platform::local_time_text("%Y-%m-%d %H:%M:%S", tm_platform::now_seconds()),
                     tm_platform::log::level_text(record.level), record.target, record.message);
}

// The live name needs its own test: "app.log" both starts with "app." and ends with ".log", one
// dot serving for both, so it would otherwise count as rotated. The middle part is not checked, so
// "app.old.log" counts just as a dated name does.
bool is_rotated_log(std::string_view name, std::string_view stem) {
  std::string text = tm_platform::utf8_lossy(name);
  std::string prefix = std::string(stem) + ".";
  if (text == prefix + "log") return false;
  return text.starts_with(prefix) && text.ends_with(".log");
}

// Moves an oversized log to a dated name in the same folder, then prunes the older rotated files.
// A size of exactly kRotateAboveBytes is still left alone. `now` serves for the new name alone;
// age is judged by modification time. An error while pruning comes after the rename, so the old
// log has already moved by then.
std::expected<void, Error> rotate_log(const fs::path& log_file, std::time_t now) {
  auto meta = tm_platform::file_meta(log_file);
  // A file that cannot be inspected counts as missing: a new one is opened.
  if (!meta || meta->size <= kRotateAboveBytes) return {};

  std::string when = tm_platform::local_time_text("%Y-%m-%d_%H-%M-%S", now);
  fs::path folder = log_file.parent_path();
  // A bare file name has an empty parent path, which is refused rather than taken as the current
  // folder.
  if (folder.empty()) return std::unexpected(Error{"Failed to get log dir", {}});
  std::string stem = log_file.stem().string();
  if (stem.empty()) return std::unexpected(Error{"Failed to get log filename", {}});
  if (auto ec = tm_platform::rename_replace(log_file, folder / fmt::format("{}.{}.log", stem, when))) {
    return std::unexpected(os_error(ec));
  }

  auto entries = tm_platform::list_dir(folder);
  if (!entries) return std::unexpected(os_error(entries.error()));
  struct Rotated {
    fs::path path;
    std::int64_t modified_ns;
  };
  std::vector<Rotated> rotated;
  for (const auto& e : *entries) {
    if (!is_rotated_log(e.name, stem)) continue;
    fs::path p = folder / e.name;
    auto m = tm_platform::file_meta(p);
    if (!m) continue;  // gone or unreadable: not ours to judge
    rotated.push_back({std::move(p), m->modified_ns});
  }
  // Newest first, so everything from index kRotatedKept on is the oldest part. If the limit were 3
  // and five files were found, those at indexes 3 and 4 would be removed.
  std::stable_sort(rotated.begin(), rotated.end(),
                   [](const Rotated& a, const Rotated& b) { return a.modified_ns > b.modified_ns; });
  for (std::size_t i = kRotatedKept; i < rotated.size(); ++i) {
    if (auto ec = tm_platform::remove_file(rotated[i].path)) return std::unexpected(os_error(ec));
  }
  return {};
}

LineSink::LineSink(int stderr_fd, int file_fd) : stderr_fd_(stderr_fd), file_fd_(file_fd) {}

// The sink owns the file descriptor and closes it; stderr is borrowed and stays open.
LineSink::~LineSink() { ::close(file_fd_); }

void LineSink::write(const tm_platform::log::Record& record) {
  std::string line = format_log_line(record);
  line.push_back('\n');
  // Held over both writes, so lines from several threads do not mix and both outputs get them in
  // the same order.
  std::lock_guard lock(mu_);
  // A failed output must not stop the program; each output is tried alone.
  (void)tm_platform::write_all_fd(stderr_fd_, line);
  (void)tm_platform::write_all_fd(file_fd_, line);
}

std::expected<fs::path, Error> setup_logging(bool verbose) {
  auto base = tm_platform::local_data_dir();
  if (!base) return std::unexpected(Error{"Failed to get local data dir", {}});
  fs::path folder = *base / "timora" / "Logs" / "tm-notify";
  if (auto ec = tm_platform::make_dirs(folder, 0700)) {
    return std::unexpected(os_error_at(ec, "creating the log folder", folder));
  }
  fs::path file = folder / kLogFileName;
  // Rotation has to come before the open: a descriptor opened first would follow the renamed file,
  // and new lines would land in the old log.
  if (auto r = rotate_log(file, tm_platform::now_seconds()); !r) return std::unexpected(r.error());
  auto opened = tm_platform::File::open_append(file, kLogFileMode);
  if (!opened) return std::unexpected(os_error_at(opened.error(), "opening the log file", file));

  tm_platform::log::Config config;
  config.level = verbose ? Level::Debug : Level::Info;
  // release() gives up the descriptor, so that the sink's destructor is the one place that closes
  // it.
  config.sinks.push_back(std::make_shared<LineSink>(STDERR_FILENO, opened->release()));
  if (!tm_platform::log::install(std::move(config))) {
    return std::unexpected(Error{
        "Failed to initialize logger: attempted to set a logger after the logging system was already initialized",
        {}});
  }
  TM_INFO(kTarget, "Logging initialized (log file: {})", file.string());
  return file;
}

}  // namespace tm_notify::logging
