/*
 * Follows logging from the choice of level to the lines written on the console and in the file.
 * Level, filter and file-name functions are called directly, while whatever installs the logger
 * runs in a forked child, because a process accepts only one logger. The child inherits the
 * temporary home and the environment, so both must be set before it starts; the parent then judges
 * its exit code, its output and the log file it left behind.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>

#include <time.h>

#include "env_fixture.hpp"
#include "tm_platform/http_log_targets.hpp"
#include "tm_platform/fatal.hpp"
#include "tm_env/log_targets.hpp"
#include "tm_env/logging.hpp"
#include "tm_env/profile.hpp"

namespace tm_env {
namespace {

namespace fs = std::filesystem;
using tm_platform::log::Level;

// The variable wins whenever it names a known level, even over the detailed switch; otherwise the
// switch chooses between Debug and Info.
TEST(Logging, LevelFromSwitchesAndEnvironment) {
  struct Case {
    bool detailed;
    std::optional<std::string> env;
    Level level;
  };
  // Case is ignored but spaces are not trimmed, so "Warn" counts and " trace" does not. "off" is
  // no level here: with the switch on, it falls back to Debug. A stray non-UTF-8 byte is treated
  // like any other unknown word.
  const Case cases[] = {
      {false, std::nullopt, Level::Info},  {true, std::nullopt, Level::Debug},
      {false, "TRACE", Level::Trace},      {true, "error", Level::Error},
      {false, "Warn", Level::Warn},        {false, "debug", Level::Debug},
      {true, "info", Level::Info},         {false, "verbose", Level::Info},
      {true, "off", Level::Debug},         {false, "", Level::Info},
      {false, "trace\xFF", Level::Info},   {false, " trace", Level::Info},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(log_level_for(c.detailed, c.env), c.level) << c.env.value_or("<unset>") << " " << c.detailed;
  }
}

TEST(Logging, FrameworkFiltersOnlyUpToInfo) {
  for (Level l : {Level::Error, Level::Warn, Level::Info}) {
    auto f = framework_filters(l);
    // Has to stop the test on a mismatch, since the indexing below would run past the end of a
    // shorter list.
    ASSERT_EQ(f.size(), 4u);
    for (const auto& e : f) EXPECT_EQ(e.level, Level::Warn);
    EXPECT_EQ(f[0].name, tm_platform::http_log_targets::kFramework);
    EXPECT_EQ(f[1].name, log_targets::kCors);
    EXPECT_EQ(f[2].name, tm_platform::http_log_targets::kLaunch);
    EXPECT_EQ(f[3].name, tm_platform::http_log_targets::kLaunchBanner);
  }
  // From Debug on there are no filters, so framework records follow the general level.
  EXPECT_TRUE(framework_filters(Level::Debug).empty());
  EXPECT_TRUE(framework_filters(Level::Trace).empty());
}

TEST(Logging, FileNames) {
  // POSIX zone strings count west as positive, so "UTC-1" is one hour east. 1740816307 is 08:05:07
  // UTC on 1 March 2025, which gives 09-05-07+0100. tzset must follow the change for the C library
  // to take it up.
  test::EnvVar tz("TZ", "UTC-1");
  ::tzset();
  EXPECT_EQ(log_file_name("tm-server-next", false, 1740816307), "tm-server-next_2025-03-01T09-05-07+0100.log");
  EXPECT_EQ(log_file_name("tm-server-next", true, 1740816307), "tm-server-next-testing_2025-03-01T09-05-07+0100.log");
  EXPECT_EQ(log_file_name("tm-sync", false, 1740816307), "tm-sync_2025-03-01T09-05-07+0100.log");
}

// Logs one record per (target, level) of interest after set-up.
void log_samples() {
  TM_TRACE("tm_server::dirs", "trace-line");
  TM_DEBUG("tm_server::dirs", "debug-line");
  TM_INFO("tm_server::dirs", "info-line");
  TM_WARN("tm_server::dirs", "warn-line");
  TM_ERROR("tm_server::dirs", "error-line");
  // The framework target gets a record on each side of the Warn limit; the banner and CORS targets
  // need only one below it.
  TM_DEBUG(tm_platform::http_log_targets::kFramework, "fw-debug");
  TM_INFO(tm_platform::http_log_targets::kFramework, "fw-info");
  TM_WARN(tm_platform::http_log_targets::kFramework, "fw-warn");
  TM_INFO(tm_platform::http_log_targets::kLaunchBanner, "banner-info");
  TM_INFO(log_targets::kCors, "cors-info");
}

struct LoggerRun {
  int exit_code;
  std::string console;
  std::string file;
  std::string file_name;
};

// log_dir is where the caller expects the file. If the logger writes elsewhere, file and file_name
// stay empty and the caller's checks fail.
LoggerRun run_logger(const std::string& profile, bool verbose, std::optional<std::string> log_level,
               const fs::path& log_dir) {
  // Set before the fork, since the child works on a copy of this environment.
  test::EnvVar ll("LOG_LEVEL", log_level);
  auto r = test::run_child([&] {
    // Profile and logger are set in the child alone, so the next run starts from a process that
    // has neither.
    set_profile(profile);
    auto ok = setup_logger("tm-server-next", profile, verbose);
    // The returned text reaches the parent as r.report; an empty one means that all went well.
    if (!ok) return ok.error();
    log_samples();
    return std::string();
  });
  LoggerRun out{r.exit_code, r.out, "", ""};
  // The set-up error replaces the console text, so a check that prints the console shows the
  // reason.
  if (!r.report.empty()) out.console = "setup failed: " + r.report;
  if (fs::is_directory(log_dir)) {
    // With several files the last one listed would win; a fresh home per run leaves just one.
    for (const auto& e : fs::directory_iterator(log_dir)) {
      out.file_name = e.path().filename().string();
      out.file = test::read_text(e.path());
    }
  }
  return out;
}

// The "]: " before and the newline after tie the match to a whole message. It works on the
// coloured console too, because the bracket that closes the target carries no colour code.
bool has(const std::string& text, const std::string& message) {
  return text.find("]: " + message + "\n") != std::string::npos;
}

TEST(Logging, WhatPassesPerLevel) {
  struct Case {
    std::string profile;
    bool verbose;
    std::optional<std::string> log_level;
    std::vector<std::string> shown, hidden;
  };
  // Three rows need care. The testing profile logs at Debug without the verbose switch. With
  // LOG_LEVEL "error", fw-warn still appears while warn-line does not, because the framework
  // filter sets its own limit of Warn. "verbose" is not a level name, so that row behaves as if
  // the variable were unset.
  const Case cases[] = {
      {"default", false, std::nullopt,
       {"info-line", "warn-line", "error-line", "fw-warn"},
       {"debug-line", "trace-line", "fw-info", "fw-debug", "banner-info", "cors-info"}},
      {"default", true, std::nullopt,
       {"debug-line", "info-line", "fw-debug", "fw-info", "banner-info", "cors-info"},
       {"trace-line"}},
      {"testing", false, std::nullopt, {"debug-line", "fw-debug"}, {"trace-line"}},
      {"default", false, "TRACE", {"trace-line", "debug-line", "fw-debug"}, {}},
      {"default", true, "error", {"error-line", "fw-warn"}, {"warn-line", "info-line", "fw-info"}},
      {"default", false, "verbose", {"info-line", "fw-warn"}, {"debug-line", "fw-info"}},
  };
  for (const auto& c : cases) {
    test::TempHome t;
    // The home holds no older testing files, so the testing profile uses its own root folder.
    std::string root = c.profile == "testing" ? "timora-testing" : "timora";
    LoggerRun r = run_logger(c.profile, c.verbose, c.log_level, t.local() / root / "Logs" / "tm-server-next");
    std::string what = c.profile + (c.verbose ? " verbose" : "") + " LOG_LEVEL=" + c.log_level.value_or("-");
    ASSERT_EQ(r.exit_code, 0) << what;
    for (const auto& m : c.shown) {
      EXPECT_TRUE(has(r.file, m)) << what << ": file lacks " << m;
      EXPECT_TRUE(has(r.console, m)) << what << ": console lacks " << m;
    }
    for (const auto& m : c.hidden) {
      EXPECT_FALSE(has(r.file, m)) << what << ": file has " << m;
      EXPECT_FALSE(has(r.console, m)) << what << ": console has " << m;
    }
  }
}

TEST(Logging, LineFormatAndFileName) {
  test::TempHome t;
  LoggerRun r = run_logger("default", false, std::nullopt, t.local() / "timora/Logs/tm-server-next");
  ASSERT_EQ(r.exit_code, 0);
  EXPECT_TRUE(std::regex_match(r.file_name, std::regex(R"(tm-server-next_\d{4}-\d\d-\d\dT\d\d-\d\d-\d\d[+-]\d{4}\.log)")))
      << r.file_name;
  // Lines use a space and colons in the time, while the file name uses T and dashes and adds the
  // zone offset.
  const std::string stamp = R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\])";
  EXPECT_TRUE(std::regex_search(r.file, std::regex("(^|\n)" + stamp + R"(\[INFO\]\[tm_server::dirs\]: info-line\n)")))
      << r.file;
  EXPECT_TRUE(std::regex_search(r.file, std::regex(stamp + R"(\[WARN\]\[tm_server::endpoints::framework\]: fw-warn\n)")));
  // No escape byte may reach the file: colours are for the console only.
  EXPECT_EQ(r.file.find('\x1b'), std::string::npos);
  // The console colours the level even when redirected, as here.
  EXPECT_TRUE(std::regex_search(r.console, std::regex(stamp + "\\[\x1b\\[32mINFO\x1b\\[0m\\]\\[tm_server::dirs\\]: info-line\n")))
      << r.console;
  // The colour codes are 32 green for INFO, 31 red for ERROR and 33 yellow for WARN, with 0 to
  // reset after the level word.
  EXPECT_NE(r.console.find("[\x1b[31mERROR\x1b[0m]"), std::string::npos);
  EXPECT_NE(r.console.find("[\x1b[33mWARN\x1b[0m]"), std::string::npos);
}

TEST(Logging, OlderTestingLayoutNamesTheFile) {
  test::TempHome t;
  // This one file switches the testing profile to the older layout: logs go under timora instead
  // of timora-testing, and the file name carries "-testing" to tell them apart.
  test::write_text(t.local() / "timora/sqlite-testing.db", "");
  LoggerRun r = run_logger("testing", false, std::nullopt, t.local() / "timora/Logs/tm-server-next");
  ASSERT_EQ(r.exit_code, 0);
  EXPECT_TRUE(r.file_name.starts_with("tm-server-next-testing_")) << r.file_name;
  EXPECT_TRUE(has(r.file, "debug-line"));
}

TEST(Logging, AppendsToAnExistingFileAndRefusesASecondLogger) {
  test::TempHome t;
  // Each way to fail returns its own text, so r.report tells which step went wrong. The message of
  // the second set-up is compared in full, so a change of wording fails here.
  auto r = test::run_child([] {
    auto first = setup_logger("tm-server-next", "default", false);
    if (!first) return "first: " + first.error();
    auto second = setup_logger("tm-server-next", "default", false);
    if (second) return std::string("second set-up succeeded");
    return second.error() == "attempted to set a logger after the logging system was already initialized"
               ? std::string()
               : "second: " + second.error();
  });
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.report, "");
}

TEST(Logging, PanicsAndFatalStopsAreLogged) {
  test::TempHome t;
  fs::path dir = t.local() / "timora/Logs/tm-server-next";
  auto r = test::run_child([] {
    if (!setup_logger("tm-server-next", "default", false)) return std::string("set-up failed");
    // An exception that leaves a thread calls std::terminate, which would normally abort. Exit
    // code 101 and the panic line show that the process ends through the logging path instead;
    // "survived" could be reported only if it lived on.
    std::thread th([] {
      tm_platform::set_thread_name("worker");
      throw std::runtime_error("boom");
    });
    th.join();
    return std::string("survived");
  });
  EXPECT_EQ(r.exit_code, 101);
  std::string file;
  for (const auto& e : fs::directory_iterator(dir)) file = test::read_text(e.path());
  EXPECT_NE(file.find("[ERROR][panic]: thread 'worker' panicked at 'boom': "), std::string::npos) << file;

  test::TempHome t2;
  r = test::run_child([] {
    tm_platform::set_thread_name("main");  // a forked child is not the process's first thread
    if (!setup_logger("tm-server-next", "default", false)) return std::string("set-up failed");
    // Ends the process, which is why no return follows.
    tm_platform::fatal("History recovery failed; originals are preserved: x");
  });
  EXPECT_EQ(r.exit_code, 101);
  // Read from the console this time. The search begins after the level, since the colour codes
  // around ERROR would break a match on the plain word.
  EXPECT_NE(r.out.find("][panic]: thread 'main' panicked at 'History recovery failed; originals are preserved: x'"),
            std::string::npos)
      << r.out;
}

TEST(Logging, WithoutALogFolder) {
  test::TempHome t;
  // With both variables unset there is nothing to derive a log folder from. They are cleared after
  // the TempHome is made and before the child starts.
  test::EnvVar h("HOME", std::nullopt), d("XDG_DATA_HOME", std::nullopt);
  auto r = test::run_child([] {
    (void)setup_logger("tm-server-next", "default", false);
    // Not reached: this failure ends the process rather than coming back as an error. The message
    // is looked for on stderr.
    return std::string("returned");
  });
  EXPECT_EQ(r.exit_code, 101);
  EXPECT_NE(r.err.find("Unable to get log dir to store logs in"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace tm_env
