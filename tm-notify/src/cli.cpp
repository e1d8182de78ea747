/*
 * Turns the command line into a Cli record. declare ties the options to a Raw record, the shared
 * parser in tm_env fills it, and try_parse_cli converts it to the final types. try_parse_cli
 * returns any exit code and output as data, while parse_cli is the layer that acts on them and
 * ends the process.
 */
#include "tm_notify/cli.hpp"

#include <CLI/CLI.hpp>

#include "tm_env/command_line.hpp"

namespace tm_notify {
namespace {

constexpr const char* kAbout = "Timora notification service";
constexpr const char* kLongAbout =
    "Timora notification service\n"
    "\n"
    "Provides desktop notifications for time tracking data from Timora.\n"
    "Use --output-only to print notifications to stdout instead of showing desktop notifications (useful for "
    "scripting or integration with other tools(tm-desktop)).";

// Everything the parser fills before the record is built.
struct Raw {
  bool verbose = false;
  std::optional<std::string> config;
  bool testing = false;
  // Kept as text so that the validator can apply parse_port's own rules and quote the input in its
  // message.
  std::optional<std::string> port;
  bool output_only = false;
  bool checkin_testing = false;
  bool detailed_testing = false;
};

// The options hold references to the fields of r, so r must stay alive until parsing is done. The
// three subcommand pointers are set here for the caller to query afterwards; app owns what they
// point to.
void declare(CLI::App& app, Raw& r, CLI::App*& start, CLI::App*& checkin, CLI::App*& detailed) {
  // -h gives the short help, --help the long one; both also on subcommands.
  app.set_help_flag("-h", "Print help (see more with '--help')");
  app.set_help_all_flag("--help", "Print help (see a summary with '-h')");
  app.set_version_flag("-V,--version", "tm-notify " + std::string(kVersion), "Print version");
  // Zero or one subcommand may be given, which lets try_parse_cli test the three in turn without a
  // conflict.
  app.require_subcommand(0, 1);
  app.add_flag("-v,--verbose", r.verbose, "Verbose logging");
  app.add_option("-c,--config", r.config, "Path to custom configuration file")->option_text("CONFIG");
  app.add_flag("--testing", r.testing, "Testing mode (port 5666)");
  app.add_option("--port", r.port, "Port to connect to Timora server")
      ->option_text("PORT")
      ->check(CLI::Validator(
          [](std::string& v) -> std::string {
            // CLI11 takes an empty string from a validator as acceptance and other text as the
            // error message.
            if (parse_port(v)) return {};
            return "invalid value '" + v + "' for '--port <PORT>': expected a number from 0 to 65535";
          },
          "", "port"));
  app.add_flag("-o,--output-only", r.output_only, "Only print JSON to stdout, no desktop notifications");

  start = app.add_subcommand(
      "start", "Start the notification service (use --output-only to print notifications instead of showing them)");
  checkin = app.add_subcommand(
      "checkin", "Send a summary notification (use --output-only to print to stdout instead of showing notification)");
  // The subcommand has its own field, so --testing before and after the subcommand name are told
  // apart and neither overwrites the other.
  checkin->add_flag("--testing", r.checkin_testing, "Testing mode");
  detailed = app.add_subcommand("checkin-detailed",
                                "Send a detailed summary with all category levels (parent and leaf categories)");
  detailed->add_flag("--testing", r.detailed_testing, "Testing mode");
}

}  // namespace

// Accepts decimal digits with at most one leading plus: "+80" gives 80 and "0080" gives 80 too. An
// empty text, a lone "+", a minus sign or a space gives nullopt.
std::optional<std::uint16_t> parse_port(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  unsigned v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<unsigned>(c - '0');
    // Checking after each digit keeps v at 65535 or less before the next multiplication, so a long
    // run of digits cannot overflow. For "65536", v goes from 6553 to 65536 and is refused.
    if (v > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(v);
}

CliOutcome try_parse_cli(const std::vector<std::string>& args) {
  CliOutcome res;
  CLI::App app{kAbout, "tm-notify"};
  Raw r;
  CLI::App *start = nullptr, *checkin = nullptr, *detailed = nullptr;
  declare(app, r, start, checkin, detailed);
  tm_env::CliWording wording;
  // --help gives the long description.
  wording.help = [](CLI::App& top, bool long_form) {
    // The description is swapped just before the help is rendered, so the short form keeps the
    // text given to the constructor.
    if (long_form) top.description(kLongAbout);
    return top.help();
  };
  // A stop covers every case where the parser wants the program to end; cli then keeps its
  // defaults and should not be used.
  if (auto stop = tm_env::parse_command_line(app, args, wording)) {
    res.exit_code = stop->exit_code;
    res.out = std::move(stop->out);
    res.err = std::move(stop->err);
    return res;
  }
  Cli& c = res.cli;
  c.verbose = r.verbose;
  if (r.config) c.config = std::filesystem::path(*r.config);
  c.testing = r.testing;
  // The validator has already accepted this text with the same function, so a given port yields a
  // number here.
  if (r.port) c.port = parse_port(*r.port);
  c.output_only = r.output_only;
  // At most one of these holds. With no subcommand, command keeps the default it has in Cli.
  if (start->parsed()) c.command = StartCommand{};
  if (checkin->parsed()) c.command = CheckinCommand{r.checkin_testing};
  if (detailed->parsed()) c.command = CheckinDetailedCommand{r.detailed_testing};
  return res;
}

Cli parse_cli(int argc, const char* const* argv) {
  std::vector<std::string> args;
  // Starts at 1 because argv[0] is the program name, not an argument.
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  auto res = try_parse_cli(args);
  // Tests whether a code is present, not its value, so a stop with code 0 ends the process as
  // well.
  if (res.exit_code) tm_env::exit_with({*res.exit_code, res.out, res.err});
  return std::move(res.cli);
}

}  // namespace tm_notify
