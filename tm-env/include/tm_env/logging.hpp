// The process-wide logger of tm-server and tm-sync: every record goes, after
// one level filter, to standard output (level coloured) and to a new file per
// run in the program's log folder; panics are reported through it.
#pragma once

#include <ctime>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tm_platform/log.hpp"

namespace tm_env {

// Info, or Debug when `detailed`; a LOG_LEVEL value that is valid UTF-8 and
// one of error/warn/info/debug/trace (any case) replaces it. Pure.
tm_platform::log::Level log_level_for(bool detailed, const std::optional<std::string>& log_level_env);

// At error, warn or info: the HTTP framework's own targets held at warn;
// none at debug and trace. Pure.
std::vector<tm_platform::log::TargetFilter> framework_filters(tm_platform::log::Level level);

// "<module>_%Y-%m-%dT%H-%M-%S%z.log" ("<module>-testing_..." under the older
// testing layout) for the local time `when`. Pure apart from the time zone.
std::string log_file_name(std::string_view module, bool legacy_testing, std::time_t when);

// Installs the panic report: an uncaught exception on any thread is logged at
// error under "panic" in the fatal-line form, then the process exits 101.
void install_panic_report();

// Sets up logging for `module` under `profile`; detailed when `verbose` or the
// profile is "testing". Stops the process when there is no log folder ("Unable
// to get log dir to store logs in") or it cannot be created. Returns an error
// text when the log file cannot be opened or a logger is already installed
// (then nothing is installed). Start-up thread, once per process.
std::expected<void, std::string> setup_logger(std::string_view module, std::string_view profile, bool verbose);

}  // namespace tm_env
