// The command-line parse every program shares: CLI11's answers (help,
// version, usage errors) turned into what the program prints and its exit
// status, alike in tm-server, tm-sync and tm-notify.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace CLI {
class App;
}  // namespace CLI

namespace tm_env {

// What the parser answered in place of options: the texts for standard output
// and standard error, and the exit status.
struct CliStop {
  int exit_code = 0;
  std::string out;
  std::string err;
};

// Thrown from a program's own help flag (a CLI11 flag callback) to ask for
// the help of `app`, a subcommand or the program, short or long.
struct CliHelpRequest {
  CLI::App* app = nullptr;
  bool long_form = false;
};

// How a program words its answers.
struct CliWording {
  // The help of `app`, short or long; unset: CLI11's help of `app`.
  std::function<std::string(CLI::App& app, bool long_form)> help;
  // Added to standard error after a usage error's message.
  std::string usage_error_tail;
};

// Parses `args` (after the program's name, in command-line order) into
// `app`'s options; nullopt when parsed. Otherwise: a help request (CLI11's
// help flag asks for the short help, its help-all flag for the long one,
// CliHelpRequest for either) or the version flag (its text and a newline)
// on standard output with 0; a usage error as app.exit() words it, then
// `usage_error_tail`, with 2. Thread-compatible: `app` is not shared.
std::optional<CliStop> parse_command_line(CLI::App& app, const std::vector<std::string>& args,
                                          const CliWording& wording = {});

// Prints the stop's texts and ends the program with its status. Not while
// other threads run.
[[noreturn]] void exit_with(const CliStop& stop);

}  // namespace tm_env
