// Duration texts, labels, the top categories, the check-in items and the score.
#include <gtest/gtest.h>

#include <cmath>

#include "tm_notify/classes.hpp"
#include "tm_notify/queries.hpp"
#include "tm_notify/summaries.hpp"

namespace tm_notify {
namespace {

using tm_models::Span;

TEST(FormatDuration, Table) {
  struct Case {
    Span span;
    const char* text;
  };
  // Units are cut, not rounded, and seconds appear only when no larger unit does: 90061 s is 86400
  // + 3600 + 60 + 1 and loses its last second. For negative spans only the seconds remainder is
  // shown, so -100 s, which is -1 min and -40 s, reads "-40s".
  const Case cases[] = {
      {Span::seconds(0), "0s"},         {Span::seconds(59), "59s"},        {Span::seconds(61), "1m"},
      {Span::seconds(3600), "1h"},      {Span::seconds(3661), "1h 1m"},    {Span::seconds(86401), "1d"},
      {Span::seconds(90061), "1d 1h 1m"}, {Span::seconds(-100), "-40s"},   {Span::seconds(-59), "-59s"},
      {Span::from_nanos(59'999'999'999), "59s"}, {Span::from_nanos(-1'500'000'000), "-1s"},
      {Span::seconds(86400 * 3 + 59), "3d"},
  };
  for (const Case& c : cases) EXPECT_EQ(format_duration(c.span), c.text) << c.span.secs();
}

TEST(CategoryLabel, WholeNameAfterUnicodeLowerCasing) {
  struct Case {
    const char* name;
    const char* label;
  };
  // Lower-casing serves only the icon lookup; the label keeps the name as given. The lookup needs
  // the full name, so a trailing space or a subcategory path falls back to the default icon.
  const Case cases[] = {
      {"Work", "\U0001F4BC Work"},
      {"WORK", "\U0001F4BC WORK"},
      {"work ", "\U0001F4CA work "},
      {"Work > Programming", "\U0001F4CA Work > Programming"},
      {"Games", "\U0001F3AE Games"},
      {"writing", "\u270D\uFE0F writing"},
      {"\u212Aindle", "\U0001F4CA \u212Aindle"},
      // KELVIN SIGN lower-cases to k, so this is Slack.
      {"Slac\u212A", "\U0001F4E7 Slac\u212A"},
      {"Learning", "\U0001F4DA Learning"},
      {"", "\U0001F4CA "},
  };
  for (const Case& c : cases) EXPECT_EQ(category_label(c.name), c.label) << c.name;
}

TEST(TopCategories, TwoPercentCutLargestFirstAndLimit) {
  // The cut is strict: 2% of 10000 is 200, so A at exactly 200 is dropped and B at 201 stays.
  // "All" supplies the total and is not listed itself.
  EXPECT_EQ(top_categories({{"All", 10000}, {"A", 200}, {"B", 201}}, 10),
            (std::vector<SummaryItem>{{"B", "3m"}}));
  EXPECT_EQ(checkin_items({{"All", 3600}, {"Work", 3000}, {"Media", 600}}),
            (std::vector<SummaryItem>{{"\U0001F4BC Work", "50m"}, {"\U0001F4F1 Media", "10m"}}));
  // All six pass the cut of 120 s, so here the limit decides: E 1500, B 1200, F 1000 and D 900
  // remain, while A and C fall off.
  CategoryTimes six{{"All", 6000}, {"A", 600}, {"B", 1200}, {"C", 300}, {"D", 900}, {"E", 1500}, {"F", 1000}};
  auto four = top_categories(six, 4);
  ASSERT_EQ(four.size(), 4u);
  EXPECT_EQ(four[0].first, "E");
  EXPECT_EQ(four[1].first, "B");
  EXPECT_EQ(four[2].first, "F");
  EXPECT_EQ(four[3].first, "D");
  // Without a usable total there is no share to compare, so a missing, zero or NaN "All" gives an
  // empty list.
  EXPECT_TRUE(top_categories({{"Work", 100}}, 4).empty());
  EXPECT_TRUE(top_categories({{"All", 0}, {"Work", 100}}, 4).empty());
  EXPECT_TRUE(top_categories({{"All", std::nan("")}, {"Work", 100}}, 4).empty());
  // Check-in items roll up to the top level first.
  EXPECT_EQ(checkin_items({{"All", 3600}, {"Work > Programming", 1800}, {"Work", 600}}),
            (std::vector<SummaryItem>{{"\U0001F4BC Work", "40m"}}));
}

TEST(SummaryBody, LinesWithoutFinalLineFeed) {
  EXPECT_EQ(summary_body({{"\U0001F4BC Work", "2h 5m"}, {"\U0001F4F1 Media", "45m"}}),
            "- \U0001F4BC Work: 2h 5m\n- \U0001F4F1 Media: 45m");
  EXPECT_EQ(summary_body({}), "");
}

// Builds a class with a filler rule, as the score tests differ only in name and data. Leaving data
// out gives a class without a score of its own.
ClassSetting cls(std::vector<std::string> name, const char* data = nullptr) {
  ClassSetting c;
  c.name = std::move(name);
  c.rule = CategorySpec{"regex", "x", false};
  if (data) c.data = tm_models::parse_json(data).value();
  return c;
}

TEST(Productivity, ScoreTextAndInheritance) {
  // The last class has no data, so its time takes the -1 of its parent "Media".
  std::vector<ClassSetting> rules{cls({"Work"}, R"({"score": 1})"), cls({"Media"}, R"({"score": -1})"),
                                  cls({"Media", "Social Media"})};
  // Points are hours times score: 2 h at +1 and 1 h at -1 give +1.0. The percentage is the time
  // with a positive score, 7200 of 10800 s; "All" is left out of that sum, or the share would be
  // halved.
  EXPECT_EQ(productivity_text({{"All", 10800}, {"Work", 7200}, {"Media > Social Media", 3600}}, rules),
            "+1.0 (66.7% productive)");
  EXPECT_EQ(productivity_text({{"Other", 3600}}, rules), "+0.0 (0.0% productive)");
  EXPECT_EQ(productivity_text({{"All", 5}}, rules), std::nullopt) << "no time: no score";
  // 2.5 h at +1 and 0.5 h at -1 give +2.0, and 9000 of 10800 s is 83.3%.
  EXPECT_EQ(productivity_text({{"Work", 9000}, {"Media", 1800}}, rules), "+2.0 (83.3% productive)");
  EXPECT_EQ(productivity_text({{"Media", 1800}}, rules), "-0.5 (0.0% productive)");
  // A score that is not a number makes the points NaN.
  std::vector<ClassSetting> nan{cls({"Work"}, R"({"score": "nan"})")};
  EXPECT_EQ(productivity_text({{"Work", 3600}}, nan), "NaN (0.0% productive)");
  std::vector<ClassSetting> inf{cls({"Work"}, R"({"score": "-inf"})")};
  EXPECT_EQ(productivity_text({{"Work", 3600}}, inf), "-inf (0.0% productive)");
}

TEST(CategoryScore, NearestClassOnThePath) {
  // The search climbs from the full path towards its first element. The unreadable "x" passes the
  // search on to "Work", and of the two "Media" classes the first wins. The class with an empty
  // name matches only the empty path: "Nothing" scores 0, not 4.
  std::vector<ClassSetting> rules{cls({"Work"}, R"({"score": 2})"), cls({"Work", "Programming"}, R"({"score": "x"})"),
                                  cls({"Media"}, R"({"score": "1.5"})"), cls({"Media"}, R"({"score": 9})"),
                                  cls({"Comms"}, R"({"score": "+1e1"})"), cls({"Games"}, R"({"score": " 1"})"),
                                  cls({"Art"}, R"([1])"), cls({}, R"({"score": 4})")};
  struct Case {
    std::vector<std::string> path;
    double score;
  };
  const Case cases[] = {
      {{"Work", "Programming", "Timora"}, 2}, {{"Work"}, 2}, {{"Media", "Video"}, 1.5}, {{"Comms"}, 10},
      {{"Games"}, 0}, {{"Art"}, 0}, {{"Nothing"}, 0}, {{}, 4},
  };
  for (const Case& c : cases) EXPECT_EQ(category_score(c.path, rules), c.score) << c.path.size();
  EXPECT_EQ(category_score({}, {cls({"Work"}, R"({"score": 2})")}), 0);
  EXPECT_TRUE(std::isinf(category_score({"A"}, {cls({"A"}, R"({"score": "Infinity"})")})));
  // The raw string needs the x delimiter because the text itself contains a parenthesis followed
  // by a quote, which would end a plain one. The score is refused and counts as 0, although a bare
  // "nan" is accepted.
  EXPECT_EQ(category_score({"A"}, {cls({"A"}, R"x({"score": "nan(1)"})x")}), 0);
  EXPECT_EQ(category_score({"A"}, {cls({"A"}, R"({"score": "+-1"})")}), 0);
}

}  // namespace
}  // namespace tm_notify
