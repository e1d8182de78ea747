/*
 * Sets up logging for a module: picks the level, opens a time-stamped file, and installs one sink
 * for standard output and one for that file. It also installs a terminate handler that reports an
 * uncaught exception before the process ends. setup_logger drives the rest; it ends the process
 * when the log folder is unavailable, but returns an error when the file cannot be opened or a
 * logger is already installed.
 */
#include "tm_env/logging.hpp"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>

#include <fmt/format.h>

#include "tm_platform/http_log_targets.hpp"
#include "tm_platform/ascii.hpp"
#include "tm_platform/dir_entries.hpp"
#include "tm_platform/env_var.hpp"
#include "tm_platform/fatal.hpp"
#include "tm_platform/file_io.hpp"
#include "tm_platform/local_time.hpp"
#include "tm_platform/os_error.hpp"
#include "tm_platform/utf8.hpp"
#include "tm_env/dirs.hpp"
#include "tm_env/legacy_testing.hpp"
#include "tm_env/log_targets.hpp"

namespace tm_env {
namespace {

using tm_platform::log::Level;

constexpr unsigned kLogFileMode = 0644;

// Runs as the terminate handler, so it must not return. The current exception is rethrown inside a
// try block just to learn its type: a std::exception supplies what(), anything else keeps the
// initial text.
[[noreturn]] void report_uncaught() {
  std::string message = "Box<dyn Any>";  // stands for a payload that is no text
  if (auto e = std::current_exception()) {
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      message = ex.what();
    } catch (...) {
    }
  } else {
    message = "terminate called without an active exception";
  }
  // An uncaught exception has no source position left.
  std::string line = tm_platform::panic_line(message, "<unknown>", 0);
  // Like fatal(): standard error as well, so nothing is lost before set-up.
  std::fprintf(stderr, "%s\n", line.c_str());
  std::fflush(stderr);
  if (tm_platform::log::enabled(Level::Error, log_targets::kPanic)) {
    tm_platform::log::write(Level::Error, log_targets::kPanic, line);
  }
  // _Exit runs no destructors or atexit handlers and need not flush streams, so buffered output
  // has to be flushed here.
  std::fflush(stdout);
  std::_Exit(101);
}

}  // namespace

// A recognised LOG_LEVEL overrides the detailed flag in both directions: "ERROR" gives Error even
// when detailed is set. Unknown words, such as "warning", fall back to Debug or Info.
Level log_level_for(bool detailed, const std::optional<std::string>& log_level_env) {
  Level level = detailed ? Level::Debug : Level::Info;
  if (!log_level_env || !tm_platform::is_valid_utf8(*log_level_env)) return level;
  // ASCII lower-casing matches exactly what full lower-casing would for
  // these five words.
  std::string v = tm_platform::ascii_lowered(*log_level_env);
  if (v == "error") return Level::Error;
  if (v == "warn") return Level::Warn;
  if (v == "info") return Level::Info;
  if (v == "debug") return Level::Debug;
  if (v == "trace") return Level::Trace;
  return level;
}

std::vector<tm_platform::log::TargetFilter> framework_filters(Level level) {
  // At Info the four targets below are held to Warn; a level greater than Info gets no filters, so
  // their messages come through as well.
  if (level > Level::Info) return {};
  std::vector<tm_platform::log::TargetFilter> out;
  for (std::string_view t : {tm_platform::http_log_targets::kFramework, log_targets::kCors, tm_platform::http_log_targets::kLaunch,
                             tm_platform::http_log_targets::kLaunchBanner}) {
    out.push_back({std::string(t), Level::Warn});
  }
  return out;
}

// For module tm-server the name starts with tm-server_ or tm-server-testing_. The time uses
// hyphens in place of colons and has a resolution of one second.
std::string log_file_name(std::string_view module, bool legacy_testing, std::time_t when) {
  return fmt::format("{}{}{}.log", module, legacy_testing ? "-testing_" : "_",
                     tm_platform::local_time_text("%Y-%m-%dT%H-%M-%S%z", when));
}

void install_panic_report() { std::set_terminate(report_uncaught); }

std::expected<void, std::string> setup_logger(std::string_view module, std::string_view profile, bool verbose) {
  bool detailed = verbose || profile == "testing";
  auto folder = create_log_dir(profile, module);
  // The code below dereferences folder, so it relies on fatal() not returning.
  if (!folder) tm_platform::fatal("Unable to get log dir to store logs in");
  if (auto ec = tm_platform::make_dirs(*folder, 0700)) {
    tm_platform::fatal(fmt::format("Unable to create folder for logs: {}", tm_platform::os_error_text(ec)));
  }
  std::filesystem::path file =
      *folder / log_file_name(module, uses_legacy_testing_names(profile), tm_platform::now_seconds());
  // Installed before the log file is opened, so the handler stays in place even if set-up then
  // returns an error.
  install_panic_report();
  // Terminals here understand ANSI colours without being asked.
  tm_platform::log::Config config;
  config.level = log_level_for(detailed, tm_platform::env_var("LOG_LEVEL"));
  config.filters = framework_filters(config.level);
  // Descriptor 1 is standard output, which the sink does not own and so must not close.
  config.sinks.push_back(std::make_shared<tm_platform::log::FdSink>(1, /*colour=*/true, /*owns_fd=*/false));
  // Append mode keeps earlier lines when two starts within the same second arrive at the same
  // name.
  auto opened = tm_platform::File::open_append(file, kLogFileMode);
  if (!opened) {
    return std::unexpected(
        fmt::format("cannot open log file {}: {}", file.string(), tm_platform::os_error_text(opened.error())));
  }
  // release() gives up the descriptor and the sink takes ownership; without it, opened would close
  // the file when this function returns. Colour is off to keep escape codes out of the file.
  config.sinks.push_back(std::make_shared<tm_platform::log::FdSink>(opened->release(), false, true));
  if (!tm_platform::log::install(std::move(config))) {
    return std::unexpected(std::string("attempted to set a logger after the logging system was already initialized"));
  }
  return {};
}

}  // namespace tm_env
