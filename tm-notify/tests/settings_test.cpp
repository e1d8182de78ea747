/*
 * Checks how raw setting answers become a class list or a pattern, and how long the class list is
 * kept, without a server. Two tables feed hand-made answers to the conversion functions and
 * compare both the result and the captured log, since a missing setting must stay silent while a
 * failed request must warn. The cache tests drive ClassesCache with a clock variable and a
 * counting fetch function, so a hit shows as an unchanged counter.
 */
#include <gtest/gtest.h>

#include "tm_notify/settings.hpp"
#include "tm_platform/log.hpp"

namespace tm_notify {
namespace {

using tm_models::Instant;
using tm_models::Json;
using tm_models::Span;
using tm_platform::log::Level;
using tm_platform::log::ScopedCapture;

Json parse(std::string_view text) { return tm_models::parse_json(text).value(); }

TEST(ClassesAnswer, Table) {
  struct Case {
    SettingAnswer answer;
    std::size_t rules;
    // Must not be null: the loop reads its first character to choose between the silent and the
    // logged check.
    const char* log;  // "" for none
  };
  // One bad entry discards the whole list: the row with a valid "A" followed by an id of 1.5
  // expects 0 rules, not 1. A null answer stands for a missing setting and gives an empty list
  // without a warning.
  const Case cases[] = {
      {std::unexpected(std::string("error sending request for url (http://127.0.0.1:1/api/0/settings/classes)")), 0,
       "Failed to get classes from server"},
      {Json(nullptr), 0, ""},
      {parse("[]"), 0, ""},
      {parse(R"([{"name": ["Work"], "rule": {"type": "regex", "regex": "code"}}, {"name": ["Media"], "rule": {"type": "none"}}])"),
       2, ""},
      {parse(R"([{"name": ["Work"], "rule": {"regex": "code"}}])"), 0,
       "Failed to deserialize classes setting: missing field `type`"},
      {parse(R"([{"name": ["A"], "rule": {"type": "none"}}, {"id": 1.5, "name": ["B"], "rule": {"type": "none"}}])"), 0,
       "Failed to deserialize classes setting: invalid type: floating point `1.5`, expected i32"},
      {parse(R"({"message": "Internal server error"})"), 0,
       "Failed to deserialize classes setting: invalid type: map, expected a sequence"},
      {parse(R"("Work")"), 0, "Failed to deserialize classes setting: invalid type: string \"Work\", expected a sequence"},
      {parse("7"), 0, "Failed to deserialize classes setting: invalid type: integer `7`, expected a sequence"},
  };
  for (const auto& c : cases) {
    // A fresh capture for each row keeps the warning of one row out of the count of the next.
    ScopedCapture cap(Level::Trace, "tm_notify");
    auto list = classes_from_answer(c.answer);
    EXPECT_EQ(list.size(), c.rules) << c.log;
    auto lines = cap.sink().lines();
    if (*c.log == '\0') {
      EXPECT_TRUE(lines.empty());
    } else {
      ASSERT_EQ(lines.size(), 1u) << c.log;
      EXPECT_EQ(lines[0].level, Level::Warn);
      EXPECT_EQ(lines[0].message, c.log);
    }
  }
}

TEST(PatternAnswer, Table) {
  struct Case {
    SettingAnswer answer;
    std::optional<std::string> pattern;
    bool logged;
  };
  // Text that is empty after trimming counts as no pattern, not as an empty one. Answers of
  // another type are dropped silently; only the failed request logs.
  const Case cases[] = {
      {Json("  zoom|meet \n"), "zoom|meet", false},
      {Json("\xE3\x80\x80\xC2\xA0video\xE2\x80\xA8\t"), "video", false},  // ideographic and no-break spaces, LS
      {Json("a b"), "a b", false},
      {Json("   "), std::nullopt, false},
      {Json(""), std::nullopt, false},
      {Json(nullptr), std::nullopt, false},
      {Json(5), std::nullopt, false},
      {parse(R"({"message": "x"})"), std::nullopt, false},
      {std::unexpected(std::string("error sending request")), std::nullopt, true},
  };
  for (const auto& c : cases) {
    ScopedCapture cap(Level::Trace, "tm_notify");
    EXPECT_EQ(pattern_from_answer(c.answer), c.pattern);
    auto lines = cap.sink().lines();
    EXPECT_EQ(lines.size(), c.logged ? 1u : 0u);
    if (c.logged) {
      EXPECT_EQ(lines[0].message, "Failed to fetch always_active_pattern: error sending request");
    }
  }
  // A text that is only a multi-byte character keeps it whole.
  EXPECT_EQ(trim_unicode_space("\xC3\xA9"), "\xC3\xA9");
  // Trimming goes by whole characters: the two-byte no-break space at the end is removed, the
  // two-byte letter at the front survives, and the inner space stays.
  EXPECT_EQ(trim_unicode_space(" \xC3\xA9 x\xC2\xA0"), "\xC3\xA9 x");
}

TEST(ClassesCache, ServesForJustUnder300Seconds) {
  Instant start = Instant::from_unix_seconds_unchecked(1'800'000'000);
  Instant now = start;
  ClassesCache cache([&] { return now; });
  int fetches = 0;
  std::string value = R"([{"name": ["Work"], "rule": {"type": "none"}}])";
  auto fetch = [&]() -> SettingAnswer {
    ++fetches;
    return parse(value);
  };
  // Offsets count from start, not from the current time, so a smaller value than the last one sets
  // the clock back.
  auto at = [&](std::int64_t ms) { now = start.saturating_add(Span::from_nanos(ms * 1'000'000)); };

  EXPECT_EQ(cache.get(fetch).size(), 1u);
  EXPECT_EQ(fetches, 1);
  value = "[]";
  at(299'900);
  EXPECT_EQ(cache.get(fetch).size(), 1u) << "299.9 s: still the stored list";
  EXPECT_EQ(fetches, 1);
  // The limit itself is already stale. This fetch also restarts the period, so stored_at is now
  // 300 s.
  at(300'000);
  EXPECT_EQ(cache.get(fetch).size(), 0u) << "300 s: fetched again";
  EXPECT_EQ(fetches, 2);

  // The empty list is stored like any other; a clock set back keeps it fresh
  // until stored_at + 300 s.
  value = R"([{"name": ["A"], "rule": {"type": "none"}}])";
  // The clock is now 200 s before stored_at; the negative age is below 300 s, so the new value is
  // not fetched.
  at(100'000);
  EXPECT_EQ(cache.get(fetch).size(), 0u);
  at(599'999);
  EXPECT_EQ(cache.get(fetch).size(), 0u);
  EXPECT_EQ(fetches, 2);
  // Exactly 300 s after the second store at 300 s, so the third fetch happens here and not 1 ms
  // earlier.
  at(600'000);
  EXPECT_EQ(cache.get(fetch).size(), 1u);
  EXPECT_EQ(fetches, 3);
}

// Caching the failure keeps an unreachable server from being asked, and the warning from being
// repeated, on each call: five calls at one instant make one fetch and one log line.
TEST(ClassesCache, AFailedFetchIsCachedToo) {
  Instant now = Instant::from_unix_seconds_unchecked(1'800'000'000);
  ClassesCache cache([&] { return now; });
  int fetches = 0;
  auto down = [&]() -> SettingAnswer {
    ++fetches;
    return std::unexpected(std::string("error sending request"));
  };
  ScopedCapture cap(Level::Trace, "tm_notify");
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(cache.get(down).empty());
  EXPECT_EQ(fetches, 1);
  EXPECT_EQ(cap.sink().count("Failed to get classes from server"), 1u);
}

}  // namespace
}  // namespace tm_notify
