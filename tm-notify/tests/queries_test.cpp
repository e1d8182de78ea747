// Reading the query results, the level step and the category rules.
#include <gtest/gtest.h>

#include "tm_notify/queries.hpp"
#include "tm_platform/log.hpp"

namespace tm_notify {
namespace {

tm_models::Json json(const char* text) { return tm_models::parse_json(text).value(); }

// The limit is strict and is applied to the unrounded value: 10.0 is inactive, 10.05 is active.
// The logged figure is rounded to one decimal, so 10.05 shows as 10.1s.
TEST(Activity, AboveTenSecondsIsActive) {
  tm_platform::log::ScopedCapture cap(tm_platform::log::Level::Trace, "tm_notify");
  EXPECT_EQ(activity_from_result(json(R"({"duration": 10.0})")), false);
  EXPECT_EQ(activity_from_result(json(R"({"duration": 10.05})")), true);
  EXPECT_EQ(activity_from_result(json(R"({"duration": 11})")), true);
  EXPECT_EQ(cap.sink().count("Activity check: 10.1s in last 3 minutes (active: true)"), 1u);
  EXPECT_EQ(cap.sink().count("Activity check: 10.0s in last 3 minutes (active: false)"), 1u);
  // A missing duration, one held as a string and a reply that is not an object give nullopt rather
  // than false, which keeps an unknown state apart from an idle one. Each logs the same line,
  // hence the count of 3.
  EXPECT_EQ(activity_from_result(json("{}")), std::nullopt);
  EXPECT_EQ(activity_from_result(json(R"({"duration": "12"})")), std::nullopt);
  EXPECT_EQ(activity_from_result(json("[]")), std::nullopt);
  EXPECT_EQ(cap.sink().count("No duration in query result, can't determine activity status"), 3u);
}

TEST(CategoryTimesFromResult, NamesTotalsAndSkippedElements) {
  // All is the reply's own duration, 100, although the categories add up to only 27. Work collects
  // 5 from the plain string and 6 from the last element; the 3 inside a name list is dropped,
  // leaving Work > Video. The empty list and the number 7 go to Unknown, 2 + 3 = 5, but data
  // without a $category adds nothing.
  auto r = category_times_from_result(json(R"({"duration": 100, "cat_events": [
      {"duration": 10, "data": {"$category": ["Work", "Programming"]}},
      {"duration": 5, "data": {"$category": "Work"}},
      {"duration": 1, "data": {"$category": ["Work", 3, "Video"]}},
      {"duration": 2, "data": {"$category": []}},
      {"duration": 3, "data": {"$category": 7}},
      {"duration": 4, "data": {}},
      {"duration": "9", "data": {"$category": "Work"}},
      {"data": {"$category": "Work"}},
      [1, 2],
      {"duration": 6, "data": {"$category": "Work"}}]})"));
  EXPECT_EQ(r, (CategoryTimes{{"All", 100}, {"Work > Programming", 10}, {"Work", 11}, {"Work > Video", 1},
                              {"Unknown", 5}}));
  EXPECT_EQ(category_times_from_result(json(R"({"duration": 3600})")), (CategoryTimes{{"All", 3600}}));
  EXPECT_EQ(category_times_from_result(json("{}")), (CategoryTimes{{"All", 0}}));
  EXPECT_EQ(category_times_from_result(json("[1]")), (CategoryTimes{{"All", 0}}));
  // Without a total in the reply, All falls back to the sum of the events, 2 + 3 = 5.
  EXPECT_EQ(category_times_from_result(json(R"({"cat_events": [{"duration": 2, "data": {"$category": "A"}},
      {"duration": 3, "data": {"$category": "B"}}]})")),
            (CategoryTimes{{"All", 5}, {"A", 2}, {"B", 3}}));
}

TEST(AtLevel, PathsTopLevelAndAllLevels) {
  CategoryTimes paths{{"Work > Programming", 100}, {"Work", 50}, {"All", 150}};
  EXPECT_EQ(at_level(paths, CategoryLevel::Paths), paths);
  // A path's time is added to its top-level name: 100 from Work > Programming plus Work's own 50.
  // All passes through unchanged.
  EXPECT_EQ(at_level(paths, CategoryLevel::TopLevel), (CategoryTimes{{"Work", 150}, {"All", 150}}));
  EXPECT_EQ(at_level(paths, CategoryLevel::AllLevels),
            (CategoryTimes{{"Work > Programming", 100}, {"Work", 150}, {"All", 150}}));
  // Parents without an entry of their own are created, each with the full 7 of the path below.
  EXPECT_EQ(at_level({{"A > B > C", 7}, {"All", 7}}, CategoryLevel::AllLevels),
            (CategoryTimes{{"A > B > C", 7}, {"A > B", 7}, {"A", 7}, {"All", 7}}));
}

ClassSetting cls(std::vector<std::string> name, std::string type, std::string regex) {
  ClassSetting c;
  c.name = std::move(name);
  c.rule = CategorySpec{std::move(type), std::move(regex), false};
  return c;
}

TEST(CategoryRules, DefaultsAndUnquotableRulesSkipped) {
  auto defaults = default_category_rules();
  ASSERT_EQ(defaults.size(), 13u);
  EXPECT_EQ(defaults[2].path, (std::vector<std::string>{"Work", "Programming", "Timora"}));
  EXPECT_EQ(defaults[2].regex, "Timora|tm-");
  EXPECT_TRUE(defaults[2].ignore_case);
  EXPECT_EQ(defaults[12].regex, "Gmail|Thunderbird|mutt|alpine");
  EXPECT_EQ(category_rules_from({}).size(), 13u);

  tm_platform::log::ScopedCapture cap(tm_platform::log::Level::Trace, "tm_notify");
  auto rules = category_rules_from({cls({"Work"}, "regex", R"(\bcode\b)"), cls({"Bad"}, "regex", R"(a\\)"),
                                    cls({"Bad\\"}, "regex", "x"), cls({"Off"}, "none", "ends\\")});
  ASSERT_EQ(rules.size(), 2u);
  EXPECT_EQ(rules[0].regex, R"(\bcode\b)");
  EXPECT_EQ(rules[1].path, (std::vector<std::string>{"Off"})) << "a none rule's regex is never written";
  EXPECT_EQ(cap.sink().count("Skipping category rule Bad: its regex ends in a backslash"), 1u);
  EXPECT_EQ(cap.sink().count("its name ends in a backslash"), 1u);
  // Nothing left: the defaults.
  EXPECT_EQ(category_rules_from({cls({"Bad"}, "regex", "\\")}).size(), 13u);
}

TEST(QueryHost, OnlyPlainHostNames) {
  for (const char* ok : {"box", "my-laptop.local", "HOST_1"}) EXPECT_TRUE(is_query_host(ok)) << ok;
  // The host name ends up inside a quoted bucket name in the query text, where a quote or a
  // backslash would change the program.
  for (const char* bad : {"", "a\"b", "a b", "x\\", "h\u00e9"}) EXPECT_FALSE(is_query_host(bad)) << bad;
}

}  // namespace
}  // namespace tm_notify
