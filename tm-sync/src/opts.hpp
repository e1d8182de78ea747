// The tm-sync command line: the global options (written before the
// subcommand), the five subcommands with their options, and the value parsers
// they share. Parsing is pure apart from what it returns to print.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "tm_models/time.hpp"
#include "tm_sync/report.hpp"

namespace tm_sync {

inline constexpr std::string_view kProgramName = "tm-sync";
inline constexpr std::string_view kProgramVersion = "0.1";

struct DaemonCommand {
  std::optional<tm_models::Instant> start_date;
  std::optional<std::vector<std::string>> buckets;
  std::optional<SyncMode> mode;
  std::optional<std::filesystem::path> sync_db;
};

struct SyncCommand {
  std::optional<std::vector<std::string>> host;  // the peers to pull from
  std::optional<tm_models::Instant> start_date;
  std::optional<std::vector<std::string>> buckets;
  std::optional<SyncMode> mode;
  std::optional<std::filesystem::path> sync_db;
};

struct ListCommand {};

struct StatusCommand {
  bool clean_legacy = false;
  bool dry_run = false;
};

struct DedupeCommand {
  std::optional<std::vector<std::string>> bucket;
  bool dry_run = false;
};

using Command = std::variant<DaemonCommand, SyncCommand, ListCommand, StatusCommand, DedupeCommand>;

// The global options, in command-line order; `command` is absent when no
// subcommand is given (start-up then runs the daemon).
struct Opts {
  std::string host = "127.0.0.1";
  std::optional<std::uint16_t> port;
  std::optional<std::filesystem::path> config;
  std::optional<std::string> profile;
  bool testing = false;
  std::optional<std::filesystem::path> sync_dir;
  bool verbose = false;
  std::optional<Command> command;
};

// What parsing gave: the options, or the exit code with the texts to print
// (help and version to standard output with 0, usage errors to standard
// error with 2).
struct ParseOutcome {
  std::optional<int> exit_code;
  std::string out;
  std::string err;
  Opts opts;
};

// Parses the arguments after the program name. Never exits; keeps no state.
ParseOutcome parse_opts(const std::vector<std::string>& args);

// The comma list of --buckets, --host (of sync) and --bucket: split at every
// ',', each piece trimmed of white space, empty pieces dropped; a value of
// only white space gives the empty list. Error: "invalid UTF-8" text.
std::expected<std::vector<std::string>, std::string> parse_list(std::string_view value);

// "YYYY-MM-DD" as 00:00:00 UTC of that day; nothing may follow, the date
// must exist. Error: the reason, for the parser's invalid-value message.
std::expected<tm_models::Instant, std::string> parse_start_date(std::string_view value);

// --port: a decimal integer with an optional sign, 0..=65535. Errors: "{} is
// not in 0..=65535", "invalid digit found in string", "cannot parse integer
// from empty string".
std::expected<std::uint16_t, std::string> parse_port_value(std::string_view value);

// --mode: exactly "push", "pull" or "both".
std::optional<SyncMode> parse_sync_mode(std::string_view value);

// The profile: --profile when given and not empty, else TM_PROFILE when set
// and not empty, else "testing" with --testing, else "default". Pure.
std::string resolve_profile(const std::optional<std::string>& profile, bool testing,
                            const std::optional<std::string>& tm_profile_env);

}  // namespace tm_sync
