/*
 * Checks the command line parser by calling it in process with argument lists that leave out the
 * program name. A result without an exit code means the program should go on with the parsed
 * options. A result with one means it should stop, with code 0 and text in `out` for help and
 * version, or code 2 and text in `err` for a usage error. The port parser is also tested by
 * itself.
 */
#include <gtest/gtest.h>

#include "tm_notify/cli.hpp"

namespace tm_notify {
namespace {

// Options may come in short or long form ahead of the subcommand, and having no subcommand is
// valid and stays distinguishable from an explicit `start`.
TEST(Cli, ParsesOptionsAndSubcommands) {
  auto plain = try_parse_cli({});
  ASSERT_FALSE(plain.exit_code);
  EXPECT_FALSE(plain.cli.command.has_value());
  EXPECT_FALSE(plain.cli.verbose || plain.cli.testing || plain.cli.output_only);
  EXPECT_FALSE(plain.cli.port || plain.cli.config);

  auto all = try_parse_cli({"-v", "-c", "my.toml", "--testing", "--port", "5601", "-o", "start"});
  ASSERT_FALSE(all.exit_code) << all.err;
  EXPECT_TRUE(all.cli.verbose && all.cli.testing && all.cli.output_only);
  EXPECT_EQ(all.cli.config.value_or(""), "my.toml");
  EXPECT_EQ(all.cli.port.value_or(0), 5601);
  ASSERT_TRUE(all.cli.command);
  EXPECT_TRUE(std::holds_alternative<StartCommand>(*all.cli.command));

  // An empty path and port 0 are given values, not missing ones. The fallbacks "unset" and 1
  // differ from the expected results, so an option that was dropped would fail here.
  auto longs = try_parse_cli({"--verbose", "--config", "", "--output-only", "--port", "0"});
  ASSERT_FALSE(longs.exit_code) << longs.err;
  EXPECT_TRUE(longs.cli.verbose && longs.cli.output_only);
  EXPECT_EQ(longs.cli.config.value_or("unset"), "");
  EXPECT_EQ(longs.cli.port.value_or(1), 0);
}

// Position decides which flag is meant: before the subcommand it sets the top-level one, after it
// the subcommand's own. Neither sets the other, and giving both is no error.
TEST(Cli, TheTwoTestingFlagsAreApart) {
  struct Case {
    std::vector<std::string> args;
    bool top;
    bool own;
    bool detailed;
  };
  const Case cases[] = {
      {{"checkin", "--testing"}, false, true, false},
      {{"--testing", "checkin"}, true, false, false},
      {{"--testing", "checkin-detailed", "--testing"}, true, true, true},
      {{"checkin-detailed"}, false, false, true},
  };
  for (const auto& c : cases) {
    auto r = try_parse_cli(c.args);
    ASSERT_FALSE(r.exit_code) << r.err;
    EXPECT_EQ(r.cli.testing, c.top) << c.args[0];
    ASSERT_TRUE(r.cli.command);
    if (c.detailed) {
      ASSERT_TRUE(std::holds_alternative<CheckinDetailedCommand>(*r.cli.command));
      EXPECT_EQ(std::get<CheckinDetailedCommand>(*r.cli.command).testing, c.own);
    } else {
      ASSERT_TRUE(std::holds_alternative<CheckinCommand>(*r.cli.command));
      EXPECT_EQ(std::get<CheckinCommand>(*r.cli.command).testing, c.own);
    }
  }
}

// Besides bad numbers and unknown words, this fixes that `start` has no --testing, that -v is not
// accepted after a subcommand, that two subcommands do not combine, and that --port and -c need a
// value.
TEST(Cli, UsageErrorsExitTwo) {
  const std::vector<std::vector<std::string>> cases = {
      {"--port", "65536"}, {"--port", "-1"},   {"--port", "5e3"},      {"--port"},
      {"--bogus"},         {"bogus"},          {"start", "--testing"}, {"checkin", "-v"},
      {"checkin", "start"}, {"-c"},
  };
  for (const auto& args : cases) {
    auto r = try_parse_cli(args);
    ASSERT_TRUE(r.exit_code) << args[0];
    EXPECT_EQ(*r.exit_code, 2) << args[0];
    EXPECT_FALSE(r.err.empty()) << args[0];
    EXPECT_TRUE(r.out.empty());
  }
}

// -h prints the summary without the long description, and --help adds it. Both are successes. Help
// asked for after a subcommand describes that subcommand's options.
TEST(Cli, ShortAndLongHelpAndVersion) {
  auto short_help = try_parse_cli({"-h"});
  ASSERT_EQ(short_help.exit_code, 0);
  EXPECT_NE(short_help.out.find("Timora notification service"), std::string::npos);
  EXPECT_EQ(short_help.out.find("Provides desktop notifications"), std::string::npos);
  EXPECT_NE(short_help.out.find("Port to connect to Timora server"), std::string::npos);
  EXPECT_NE(short_help.out.find("checkin-detailed"), std::string::npos);

  auto long_help = try_parse_cli({"--help"});
  ASSERT_EQ(long_help.exit_code, 0);
  EXPECT_NE(long_help.out.find("Timora notification service\n\nProvides desktop notifications for time tracking "
                               "data from Timora.\nUse --output-only to print notifications to stdout"),
            std::string::npos)
      << long_help.out;

  auto sub = try_parse_cli({"checkin", "-h"});
  ASSERT_EQ(sub.exit_code, 0);
  EXPECT_NE(sub.out.find("Testing mode"), std::string::npos);

  for (const char* flag : {"-V", "--version"}) {
    auto v = try_parse_cli({flag});
    ASSERT_EQ(v.exit_code, 0);
    EXPECT_EQ(v.out, "tm-notify 0.2.0\n");
  }
}

// A plus sign and leading zeros are accepted, a leading space and empty text are not. The twenty
// nines do not fit even 64 bits, so the parser must refuse on overflow and not wrap round into a
// valid port.
TEST(Cli, PortText) {
  EXPECT_EQ(parse_port("65535"), 65535);
  EXPECT_EQ(parse_port("+80"), 80);
  EXPECT_EQ(parse_port("00080"), 80);
  EXPECT_FALSE(parse_port("65536"));
  EXPECT_FALSE(parse_port("99999999999999999999"));
  EXPECT_FALSE(parse_port(""));
  EXPECT_FALSE(parse_port(" 1"));
}

}  // namespace
}  // namespace tm_notify
