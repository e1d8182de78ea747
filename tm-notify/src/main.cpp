// The program entry: parse, set up the log, run, and turn the outcome into
// the exit status (0, 1 on failure, 2 on a usage error).
#include <cstdio>

#include "tm_notify/cli.hpp"
#include "tm_notify/logging.hpp"
#include "tm_notify/run.hpp"
#include "tm_platform/log.hpp"
#include "tm_platform/signals.hpp"

int main(int argc, char** argv) {
  tm_platform::ignore_sigpipe();
  tm_notify::Cli cli = tm_notify::parse_cli(argc, argv);
  auto log_file = tm_notify::logging::setup_logging(cli.verbose);
  if (!log_file) {
    std::fprintf(stderr, "%s\n", log_file.error().report().c_str());
    return 1;
  }
  TM_INFO("tm_notify", "Starting...");
  auto outcome = tm_notify::run_notifier(cli);
  if (!outcome) {
    TM_ERROR("tm_notify", "Fatal error: {}", outcome.error().message);
    std::fprintf(stderr, "%s\n", outcome.error().report().c_str());
    return 1;
  }
  return 0;
}
