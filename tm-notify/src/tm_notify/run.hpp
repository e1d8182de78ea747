// The notifier's spine: settles the command and the port, loads the
// configuration, creates the client, waits for the server, lets the server
// setting "tm-notify" replace the file's record, stops when notifications are
// disabled, makes the notifier and runs the command.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>

#include "tm_notify/cli.hpp"
#include "tm_notify/error.hpp"
#include "tm_notify/stop_wait.hpp"

namespace tm_notify {

inline constexpr std::uint16_t kDefaultPort = 5600;
inline constexpr std::uint16_t kTestingPort = 5666;
inline constexpr int kStartupAttempts = 5;

// The command without a subcommand is `start`. Pure.
CliCommand effective_command(const Cli& cli);
// The top-level --testing or a check-in's own --testing: the "testing"
// profile (the local server's file of that profile holds the API key). Pure.
bool testing_profile(const Cli& cli);
// --port, else 5666 for the top-level --testing or a check-in's own
// --testing, else 5600. Pure.
std::uint16_t server_port(const Cli& cli);

class StopRelay;

// Runs once, on the main thread. Errors: those of the configuration file,
// "Failed to create client: {}", "Timora server unavailable after 5 startup
// attempts" (the service; waits 1, 2, 4 and 8 s between the attempts through
// `pause`, each failure but the last logged as a warning), the client's error
// at once (a check-in), and the command's own. A disabled configuration is
// success. The service takes its stop signals before anything else, so a
// stop during the wait for the server ends the run as at any other time
// ("Shutdown complete", success); their relay is handed to `keep_stops` when
// given, so that the handler outlives the run.
std::expected<void, Error> run_notifier(const Cli& cli, const StopWait& pause = &wait_on_stop,
                                        std::shared_ptr<StopRelay>* keep_stops = nullptr);

}  // namespace tm_notify
