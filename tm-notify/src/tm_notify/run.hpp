// The notifier's spine: settles the command and the port, loads the
// configuration, creates the client, waits for the server, lets the server
// setting "tm-notify" replace the file's record, stops when notifications are
// disabled, fills the process-wide slots and runs the command.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>

#include "tm_notify/cli.hpp"
#include "tm_notify/error.hpp"

namespace tm_notify {

inline constexpr std::uint16_t kDefaultPort = 5600;
inline constexpr std::uint16_t kTestingPort = 5666;
inline constexpr int kStartupAttempts = 5;

// The command without a subcommand is `start`. Pure.
CliCommand effective_command(const Cli& cli);
// --port, else 5666 for the top-level --testing or a check-in's own
// --testing, else 5600. Pure.
std::uint16_t server_port(const Cli& cli);

// Runs once, on the main thread. Errors: those of the configuration file,
// "Failed to create client: {}", "Timora server unavailable after 5 startup
// attempts" (the service; waits 1, 2, 4 and 8 s between the attempts, each
// failure but the last logged as a warning), the client's error at once (a
// check-in), and the command's own. A disabled configuration is success.
std::expected<void, Error> run_notifier(const Cli& cli);

}  // namespace tm_notify
