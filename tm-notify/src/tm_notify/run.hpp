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

namespace tm_platform {
class StopSignals;
}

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

// The pause between two start-up attempts; tests give their own.
using StartupPause = std::function<void(std::chrono::seconds)>;
// A real sleep of that long.
void sleep_pause(std::chrono::seconds wait);

// Runs once, on the main thread. Errors: those of the configuration file,
// "Failed to create client: {}", "Timora server unavailable after 5 startup
// attempts" (the service; waits 1, 2, 4 and 8 s between the attempts, each
// failure but the last logged as a warning), the client's error at once (a
// check-in), and the command's own. A disabled configuration is success.
// The service's stop signals' handler is handed to `keep_signals` when given.
std::expected<void, Error> run_notifier(const Cli& cli, const StartupPause& pause = &sleep_pause,
                                        std::unique_ptr<tm_platform::StopSignals>* keep_signals = nullptr);

}  // namespace tm_notify
