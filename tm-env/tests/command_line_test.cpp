/*
 * Runs parse_command_line on a small CLI11 program. A complete parse returns nothing; help,
 * version and errors return a stop with an exit code and the texts for both output streams. The
 * tests build a new Toy for each parse, so no parsed state carries over, and usage errors are
 * compared with what CLI11 prints for the same arguments.
 */
#include "tm_env/command_line.hpp"

#include <sstream>

#include <CLI/CLI.hpp>
#include <gtest/gtest.h>

namespace tm_env {
namespace {

// A small program: a value option, a flag, a subcommand with its own help
// flag that asks for the long help through CliHelpRequest.
struct Toy {
  CLI::App app{"A toy program", "toy"};
  std::string name;
  bool loud = false;
  CLI::App* sub = nullptr;

  Toy() {
    app.set_version_flag("-V,--version", "toy 1.2.3");
    app.set_help_all_flag("--help-all", "All the help");
    app.add_option("--name", name, "A name");
    app.add_flag("--loud", loud, "Loudly");
    sub = app.add_subcommand("go", "Go somewhere");
    // trigger_on_parse runs the callback as soon as the flag is read, not after the whole line is
    // parsed. The lambda keeps `this`, and the options above are bound to members, so a Toy must
    // stay where it was built.
    sub->add_flag_callback("--long", [this] { throw CliHelpRequest{sub, true}; }, "Long help")->trigger_on_parse();
  }
};

TEST(CommandLine, ParsedLeavesTheOptionsFilled) {
  Toy t;
  auto stop = parse_command_line(t.app, {"--name", "x", "--loud", "go"});
  EXPECT_FALSE(stop);
  EXPECT_EQ(t.name, "x");
  EXPECT_TRUE(t.loud);
  EXPECT_TRUE(t.sub->parsed());
}

TEST(CommandLine, HelpAndVersionGoToStandardOutputWithZero) {
  CliWording wording;
  std::vector<std::pair<std::string, bool>> asked;
  wording.help = [&](CLI::App& app, bool long_form) {
    asked.emplace_back(app.get_name(), long_form);
    return "help of " + app.get_name() + (long_form ? " (long)" : "");
  };
  struct Case {
    std::vector<std::string> args;
    std::string out;
  } cases[] = {
      {{"-h"}, "help of toy"},
      {{"--help"}, "help of toy"},
      {{"--help-all"}, "help of toy (long)"},
      {{"go", "--long"}, "help of go (long)"},
      {{"--version"}, "toy 1.2.3\n"},
      {{"-V"}, "toy 1.2.3\n"},
  };
  for (const auto& c : cases) {
    Toy t;
    auto stop = parse_command_line(t.app, c.args, wording);
    ASSERT_TRUE(stop) << c.args[0];
    EXPECT_EQ(stop->exit_code, 0) << c.args[0];
    EXPECT_EQ(stop->out, c.out) << c.args[0];
    EXPECT_EQ(stop->err, "") << c.args[0];
  }
  // Four of the six cases ask for help; the two version cases must not reach the help callback.
  EXPECT_EQ(asked.size(), 4u);
}

TEST(CommandLine, HelpWithoutWordingIsTheParsersOwn) {
  Toy t;
  std::string expected = t.app.help();
  auto stop = parse_command_line(t.app, {"--help"});
  ASSERT_TRUE(stop);
  EXPECT_EQ(stop->exit_code, 0);
  EXPECT_EQ(stop->out, expected);
}

TEST(CommandLine, UsageErrorsExitTwoWithTheParsersMessageAndTheTail) {
  const std::vector<std::string> cases[] = {{"--nope"}, {"--name"}, {"extra"}, {"--loud=maybe"}, {"go", "--nope"}};
  for (const auto& args : cases) {
    // The message CLI11 itself gives for the same error.
    Toy reference;
    std::ostringstream out, err;
    try {
      // CLI11's vector overload takes the arguments last first, hence the reverse iterators.
      reference.app.parse(std::vector<std::string>(args.rbegin(), args.rend()));
      ADD_FAILURE() << args[0] << " parsed";
    } catch (const CLI::ParseError& e) {
      reference.app.exit(e, out, err);
    }
    Toy t;
    CliWording wording;
    wording.usage_error_tail = "\nUsage: toy [OPTIONS]\n";
    auto stop = parse_command_line(t.app, args, wording);
    ASSERT_TRUE(stop) << args[0];
    EXPECT_EQ(stop->exit_code, 2) << args[0];
    EXPECT_EQ(stop->out, "") << args[0];
    // Without this check, an empty reference message would let the next comparison pass on the
    // tail alone.
    EXPECT_FALSE(err.str().empty()) << args[0];
    EXPECT_EQ(stop->err, err.str() + "\nUsage: toy [OPTIONS]\n") << args[0];
  }
}

TEST(CommandLine, WhatTheParserCallsASuccessExitsZeroWithoutTheTail) {
  Toy t;
  // CLI::Success is itself a CLI::ParseError, so code that took every ParseError for a usage error
  // would return 2 here and append the tail.
  t.app.add_flag_callback("--done", [] { throw CLI::Success(); });
  CliWording wording;
  wording.usage_error_tail = "tail";
  auto stop = parse_command_line(t.app, {"--done"}, wording);
  ASSERT_TRUE(stop);
  EXPECT_EQ(stop->exit_code, 0);
  EXPECT_EQ(stop->err, "");
}

}  // namespace
}  // namespace tm_env
