// The program entry: parse, set up the log, run, and turn the outcome into
// the exit status (0, 1 on failure, 2 on a usage error).
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "tm_notify/cli.hpp"
#include "tm_notify/logging.hpp"
#include "tm_notify/run.hpp"
#include "tm_notify/stop_relay.hpp"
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
  // The service's stop signals stay installed until the process has ended,
  // so a second signal while it winds down is taken too: std::exit below
  // leaves this frame, and with it the handler, in place.
  std::shared_ptr<tm_notify::StopRelay> stops;
  auto outcome = tm_notify::run_notifier(cli, &tm_notify::wait_on_stop, &stops);
  if (!outcome) {
    TM_ERROR("tm_notify", "Fatal error: {}", outcome.error().message);
    std::fprintf(stderr, "%s\n", outcome.error().report().c_str());
    std::exit(1);
  }
  std::exit(0);
}
