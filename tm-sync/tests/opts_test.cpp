// The command line: options before and after the subcommand, value parsers,
// help and version, usage errors.
#include "opts.hpp"

#include <gtest/gtest.h>

#include "tm_models/timestamp.hpp"

namespace tm_sync {
namespace {

// Takes the list by value so that the tests can write it in braces. The arguments start after the
// program's name.
ParseOutcome parse(std::vector<std::string> args) { return parse_opts(args); }

// Order and duplicates are kept: " a , ,b,a " gives a, b, a, with the blank piece dropped. A value
// with nothing but commas or blanks gives an empty list, not an error. Trimming also covers
// Unicode spaces such as U+00A0 and U+3000.
TEST(ParseList, TrimsSplitsAndDropsEmptyPieces) {
  struct Case {
    std::string value;
    std::vector<std::string> list;
  } cases[] = {
      {" a , ,b,a ", {"a", "b", "a"}},
      {" a , b ,,c", {"a", "b", "c"}},
      {",", {}},
      {"   ", {}},
      {"", {}},
      {"\u00a0x\u3000", {"x"}},
      {"one", {"one"}},
  };
  for (const auto& c : cases) {
    auto r = parse_list(c.value);
    ASSERT_TRUE(r) << c.value;
    EXPECT_EQ(*r, c.list) << c.value;
  }
  // The byte 0xff cannot occur in UTF-8, and it makes the whole value fail although the piece "a"
  // before it is fine.
  EXPECT_FALSE(parse_list("a,\xff"));
}

TEST(ParseStartDate, TakesMidnightUtcOfRealDatesOnly) {
  auto leap = parse_start_date("2024-02-29");
  ASSERT_TRUE(leap);
  EXPECT_EQ(tm_models::timestamp_text(*leap), "2024-02-29T00:00:00Z");
  // The dates fail for different reasons: 2023 is no leap year, a time of day is not taken, month
  // 13 and 31 April do not exist, and the rest are incomplete or no dates.
  for (const char* bad : {"2023-02-29", "2024-02-29T10:00", "2024-13-01", "2024-04-31", "", "2024-02", "x"}) {
    EXPECT_FALSE(parse_start_date(bad)) << bad;
  }
}

// A sign is allowed, so "+5600" is 5600 and "-0" is 0. A number outside 0 to 65535 is repeated in
// its message, while text that is no number, or empty, gets a different one.
TEST(ParsePortValue, RangeAndSigns) {
  EXPECT_EQ(parse_port_value("0"), 0);
  EXPECT_EQ(parse_port_value("+5600"), 5600);
  EXPECT_EQ(parse_port_value("65535"), 65535);
  EXPECT_EQ(parse_port_value("-0"), 0);
  EXPECT_EQ(parse_port_value("65536").error(), "65536 is not in 0..=65535");
  EXPECT_EQ(parse_port_value("-1").error(), "-1 is not in 0..=65535");
  EXPECT_EQ(parse_port_value("70000").error(), "70000 is not in 0..=65535");
  EXPECT_EQ(parse_port_value("56a").error(), "invalid digit found in string");
  EXPECT_EQ(parse_port_value("").error(), "cannot parse integer from empty string");
}

TEST(ResolveProfile, OptionThenEnvironmentThenTestingFlag) {
  EXPECT_EQ(resolve_profile(std::nullopt, false, std::nullopt), "default");
  EXPECT_EQ(resolve_profile(std::nullopt, true, std::nullopt), "testing");
  // An empty option and an empty variable count as not given, so the testing flag decides.
  EXPECT_EQ(resolve_profile(std::string(""), true, std::string("")), "testing");
  EXPECT_EQ(resolve_profile(std::string(""), false, std::string("work")), "work");
  // The variable wins over the testing flag, and in the next line the option wins over both.
  EXPECT_EQ(resolve_profile(std::nullopt, true, std::string("work")), "work");
  EXPECT_EQ(resolve_profile(std::string("home"), true, std::string("work")), "home");
}

// --host appears twice with two meanings: before the subcommand it is the server's address, after
// `sync` it is the list of hosts to pull from. The test shows that neither overwrites the other.
TEST(ParseOpts, GlobalOptionsBeforeTheSubcommand) {
  auto r = parse({"--host", "10.0.0.2", "--port", "+5600", "-c", "/x/c.toml", "--profile", "work", "--testing",
                  "--sync-dir", "/s", "--verbose", "sync", "--host", "laptop"});
  // No exit code means that parsing succeeded and the program should go on. Help, version and
  // usage errors set one.
  ASSERT_FALSE(r.exit_code) << r.err;
  EXPECT_EQ(r.opts.host, "10.0.0.2");
  EXPECT_EQ(r.opts.port, 5600);
  EXPECT_EQ(r.opts.config, std::filesystem::path("/x/c.toml"));
  EXPECT_EQ(r.opts.profile, "work");
  EXPECT_TRUE(r.opts.testing);
  EXPECT_EQ(r.opts.sync_dir, std::filesystem::path("/s"));
  EXPECT_TRUE(r.opts.verbose);
  const auto& sync = std::get<SyncCommand>(*r.opts.command);
  EXPECT_EQ(sync.host, (std::vector<std::string>{"laptop"}));
  EXPECT_FALSE(sync.mode);
  EXPECT_FALSE(sync.buckets);
}

// Leaving out the subcommand is no usage error; the caller sees an absent command. The host has a
// default, but the port stays absent, so a caller can tell that none was given.
TEST(ParseOpts, NoSubcommandLeavesTheCommandAbsent) {
  auto r = parse({});
  ASSERT_FALSE(r.exit_code);
  EXPECT_FALSE(r.opts.command);
  EXPECT_EQ(r.opts.host, "127.0.0.1");
  EXPECT_FALSE(r.opts.port);
}

TEST(ParseOpts, SubcommandOptions) {
  auto d = parse({"daemon", "--start-date", "2024-03-01", "--buckets", "a", "--buckets", " b,c ", "--mode", "pull",
                  "--sync-db", "/s/h/d/x.db"});
  ASSERT_FALSE(d.exit_code) << d.err;
  const auto& daemon = std::get<DaemonCommand>(*d.opts.command);
  EXPECT_EQ(tm_models::timestamp_text(*daemon.start_date), "2024-03-01T00:00:00Z");
  // Repeated --buckets options add up and each value is split like a list: "a" followed by " b,c "
  // gives a, b, c.
  EXPECT_EQ(daemon.buckets, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(daemon.mode, SyncMode::Pull);
  EXPECT_EQ(daemon.sync_db, std::filesystem::path("/s/h/d/x.db"));

  auto comma = parse({"sync", "--buckets", ","});
  ASSERT_FALSE(comma.exit_code);
  // A value of "," leaves the option present with an empty list. That differs from leaving the
  // option out, where `buckets` has no value at all.
  EXPECT_EQ(std::get<SyncCommand>(*comma.opts.command).buckets, std::vector<std::string>{});

  // --dry-run is accepted on `status` without the clean-up option, and does not switch the
  // clean-up on.
  auto status = parse({"status", "--dry-run"});
  ASSERT_FALSE(status.exit_code);
  EXPECT_FALSE(std::get<StatusCommand>(*status.opts.command).clean_legacy);
  EXPECT_TRUE(std::get<StatusCommand>(*status.opts.command).dry_run);

  auto dedupe = parse({"dedupe", "--dry-run"});
  ASSERT_FALSE(dedupe.exit_code);
  EXPECT_FALSE(std::get<DedupeCommand>(*dedupe.opts.command).bucket);

  auto list = parse({"list"});
  ASSERT_FALSE(list.exit_code);
  EXPECT_TRUE(std::holds_alternative<ListCommand>(*list.opts.command));
}

// Among the cases: --port is refused after a subcommand, mode names are case-sensitive and cannot
// be combined, and -p is no short form of --port.
TEST(ParseOpts, UsageErrorsExitTwo) {
  struct Case {
    std::vector<std::string> args;
    std::string in_message;
  } cases[] = {
      {{"--port", "65536", "list"}, "65536 is not in 0..=65535"},
      {{"--port", "-1", "list"}, "-1 is not in 0..=65535"},
      {{"daemon", "--port", "5600"}, "--port"},
      {{"sync", "--mode", "Push"}, "[possible values: push, pull, both]"},
      {{"sync", "--mode", "push,pull"}, "invalid value 'push,pull'"},
      {{"sync", "--start-date", "2023-02-29"}, "2023-02-29"},
      {{"sync", "--sync-db", ""}, "--sync-db"},
      {{"nosuch"}, "nosuch"},
      {{"-p", "5600", "list"}, "-p"},
      {{"help", "nosuch"}, "nosuch"},
  };
  for (const auto& c : cases) {
    auto r = parse(c.args);
    // ASSERT stops at the first row with another exit code, since its message would not be there
    // to compare.
    ASSERT_EQ(r.exit_code, 2) << c.args[0] << " " << c.in_message;
    EXPECT_NE(r.err.find(c.in_message), std::string::npos) << r.err;
    // Usage errors go to the error text alone, which keeps standard output free for real results.
    EXPECT_TRUE(r.out.empty());
  }
}

TEST(ParseOpts, HelpAndVersion) {
  auto version = parse({"--version"});
  // Exit code 0 is not the same as no exit code: the request has been answered in full and no
  // command should run.
  EXPECT_EQ(version.exit_code, 0);
  EXPECT_EQ(version.out, "tm-sync 0.1\n");
  EXPECT_EQ(parse({"-V"}).out, "tm-sync 0.1\n");

  const std::string long_sync = "Syncs data between local tm-server and sync directory.";
  // -h gives the short help, which has to leave out the long description that the two other forms
  // print.
  auto short_help = parse({"sync", "-h"});
  EXPECT_EQ(short_help.exit_code, 0);
  EXPECT_NE(short_help.out.find("Sync subcommand"), std::string::npos);
  EXPECT_EQ(short_help.out.find(long_sync), std::string::npos);
  // `sync --help` and `help sync` are two ways to the same long text, so both go through the same
  // checks.
  for (auto args : {std::vector<std::string>{"sync", "--help"}, std::vector<std::string>{"help", "sync"}}) {
    auto r = parse(args);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_NE(r.out.find(long_sync), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Host(s) to pull from, comma separated. Will pull from all hosts if not specified"),
              std::string::npos);
  }

  auto top = parse({"--help"});
  EXPECT_EQ(top.exit_code, 0);
  for (const char* text : {"Host of instance to connect to", "Enable debug logging", "daemon", "dedupe",
                           "List buckets and their sync status", "<SYNC_DIR>"}) {
    EXPECT_NE(top.out.find(text), std::string::npos) << text;
  }
  auto dedupe = parse({"help", "dedupe"});
  EXPECT_NE(dedupe.out.find("each duplicate is removed with an individual HTTP call"), std::string::npos);
}

}  // namespace
}  // namespace tm_sync
