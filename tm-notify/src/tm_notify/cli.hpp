// The tm-notify command line: global options before the subcommand, and the
// check-ins' own --testing after it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tm_notify {

inline constexpr std::string_view kVersion = "0.2.0";

struct StartCommand {};
struct CheckinCommand {
  bool testing = false;  // the subcommand's own --testing
};
struct CheckinDetailedCommand {
  bool testing = false;
};
using CliCommand = std::variant<StartCommand, CheckinCommand, CheckinDetailedCommand>;

struct Cli {
  bool verbose = false;
  std::optional<std::filesystem::path> config;
  bool testing = false;  // --testing before the subcommand
  std::optional<std::uint16_t> port;
  bool output_only = false;
  std::optional<CliCommand> command;
};

// What parsing gives: the record, or the exit code with the text the parser
// prints (help and version on standard output with 0, usage errors on
// standard error with 2).
struct CliOutcome {
  std::optional<int> exit_code;  // nullopt: parsed
  std::string out;
  std::string err;
  Cli cli;
};

// Parses the arguments after the program name. Pure.
CliOutcome try_parse_cli(const std::vector<std::string>& args);

// Parses argv; prints and exits for help, version and usage errors.
Cli parse_cli(int argc, const char* const* argv);

// A --port value: decimal digits with an optional leading '+', 0..65535.
std::optional<std::uint16_t> parse_port(std::string_view text);

}  // namespace tm_notify
