/*
 * Sends records through the logging macros into capturing sinks and checks which arrive and how a
 * line is laid out. A record is measured against the level of the filter matching its target, or
 * else against the general level. The active configuration is shared by the whole process, so a
 * test that calls replace itself puts back what that call returned.
 */
#include "tm_platform/log.hpp"

#include <regex>

#include <gtest/gtest.h>

namespace tm_platform::log {
namespace {

TEST(Log, LevelTexts) {
  EXPECT_EQ(level_text(Level::Error), "ERROR");
  EXPECT_EQ(level_text(Level::Warn), "WARN");
  EXPECT_EQ(level_text(Level::Info), "INFO");
  EXPECT_EQ(level_text(Level::Debug), "DEBUG");
  EXPECT_EQ(level_text(Level::Trace), "TRACE");
}

TEST(Log, CaptureSeesRecordsUpToItsLevel) {
  ScopedCapture cap(Level::Info);
  TM_INFO("tm_x::y", "hello {}", 5);
  TM_DEBUG("tm_x::y", "hidden");
  ASSERT_EQ(cap.sink().lines().size(), 1u);
  EXPECT_EQ(cap.sink().lines()[0].message, "hello 5");
  EXPECT_EQ(cap.sink().lines()[0].target, "tm_x::y");
  EXPECT_EQ(cap.sink().lines()[0].level, Level::Info);
}

TEST(Log, CaptureOfOneTargetLeavesOthersOut) {
  // A target matches by whole "::" segments: tm_query::functions belongs to tm_query, while
  // tm_queryx only shares its first letters.
  ScopedCapture cap(Level::Trace, "tm_query");
  TM_INFO("tm_query::functions", "mine");
  TM_INFO("tm_datastore::worker", "not mine");
  TM_INFO("tm_queryx", "not mine either");
  auto lines = cap.sink().lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].message, "mine");
}

TEST(Log, ArgumentsAreNotFormattedWhenFiltered) {
  ScopedCapture cap(Level::Warn);
  int calls = 0;
  // Counts its own evaluations. TM_DEBUG has to test the level before it evaluates its arguments,
  // so a filtered record costs no call at all.
  auto costly = [&] { ++calls; return 1; };
  TM_DEBUG("t", "{}", costly());
  EXPECT_EQ(calls, 0);
}

TEST(Log, TargetFiltersOverrideTheLevelBothWays) {
  auto sink = std::make_shared<CaptureSink>();
  auto c = std::make_shared<Config>();
  c->level = Level::Error;
  c->filters = {{"framework", Level::Warn}, {"noisy", Level::Off}};
  c->sinks = {sink};
  // No ASSERT stands between this and replace(prev): one that failed would return early and leave
  // this configuration active for later tests.
  auto prev = replace(c);
  TM_WARN("framework", "a");            // passes: filter raises it to warn
  TM_WARN("framework::cors", "b");      // passes: child target
  TM_WARN("frameworkx", "c");           // dropped: not a child
  TM_ERROR("noisy::inner", "d");        // dropped: filter lowers it
  TM_INFO("framework", "e");            // dropped
  replace(prev);
  auto lines = sink->lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].message, "a");
  EXPECT_EQ(lines[1].message, "b");
}

TEST(Log, LineFormat) {
  Record r{Level::Info, "tm_server::dirs", "text"};
  std::string plain = format_line(r, false);
  // The time differs on each run, so only its shape is matched.
  EXPECT_TRUE(std::regex_match(plain, std::regex(R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\]\[INFO\]\[tm_server::dirs\]: text)")))
      << plain;
  std::string coloured = format_line(r, true);
  // Only the level word is coloured (32 green, 31 red); the brackets and the target stay outside
  // the escape codes.
  EXPECT_NE(coloured.find("[\x1b[32mINFO\x1b[0m][tm_server::dirs]: text"), std::string::npos) << coloured;
  Record e{Level::Error, "t", "m"};
  EXPECT_NE(format_line(e, true).find("\x1b[31mERROR\x1b[0m"), std::string::npos);
}

TEST(Log, InstallRefusesASecondLogger) {
  // Clears the logger first, since install succeeds only while none is set.
  auto prev = replace(nullptr);
  Config a;
  a.sinks.push_back(std::make_shared<CaptureSink>());
  EXPECT_TRUE(install(a));
  EXPECT_FALSE(install(a));
  replace(prev);
}

}  // namespace
}  // namespace tm_platform::log
