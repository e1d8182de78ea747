/*
 * Checks categorize, tag and RegexRule from the outside. Table cases feed one JSON event through a
 * rule list and compare the stored $category or $tags as JSON text. The RegexRule tests compare
 * addresses of compiled Regex objects to tell whether a pattern was shared or compiled again.
 * Those compiled patterns are shared across tests and threads, so the eviction test uses "lru-"
 * patterns of its own, and the last test creates rules from several threads at once.
 */
#include "tm_transform/classify.hpp"

#include <thread>

#include <gtest/gtest.h>

#include "event_fixture.hpp"

namespace tm_transform {
namespace {

using namespace tm_transform::testing;
using tm_models::Event;
using tm_models::Json;

// Throws when the rule cannot be created, so a bad pattern in a table stops the test at once
// instead of showing up as a missing match.
Rule re(const char* pattern, bool ignore_case = false,
        std::optional<std::vector<std::string>> keys = std::nullopt) {
  auto r = RegexRule::create(pattern, ignore_case, std::move(keys));
  if (!r) throw std::runtime_error(r.error().to_string());
  return Rule::regex(std::move(*r));
}

std::string category_of(const Event& e) { return tm_models::to_json_text(e.data.at("$category")); }

// A rule without a priority ranks by the depth of its category path. The cases pin the scale:
// depth 2 ranks below priority 21, and depth 3 lies between priorities 25 and 31.
TEST(Categorize, Table) {
  struct Case {
    const char* name;
    std::vector<CategoryRule> rules;
    const char* data;
    const char* category;  // JSON text of the chosen path
  };
  // Equal ranks go to the later rule, so the "deeper path" cases use both list orders to prove
  // that depth decides. Only top-level string values are searched, each on its own: ^x$ finds
  // "c":"x" past a number and "y", but not an "x" inside an array or object. An old $category is
  // one of those values, so "Work" can select the very rule that replaces it.
  const Case cases[] = {
      {"no rules", {}, R"({"title":"x"})", R"(["Uncategorized"])"},
      {"no match", {{std::nullopt, {"Work"}, re("zzz")}}, R"({"title":"x"})", R"(["Uncategorized"])"},
      {"equal rank: later entry wins",
       {{std::nullopt, {"A"}, re("x")}, {std::nullopt, {"B"}, re("x")}},
       R"({"title":"x"})",
       R"(["B"])"},
      {"deeper path wins", {{std::nullopt, {"Work"}, re("x")}, {std::nullopt, {"Work", "Coding"}, re("x")}},
       R"({"title":"x"})", R"(["Work","Coding"])"},
      {"deeper path first in list still wins",
       {{std::nullopt, {"Work", "Coding"}, re("x")}, {std::nullopt, {"Work"}, re("x")}},
       R"({"title":"x"})",
       R"(["Work","Coding"])"},
      {"priority 21 beats depth 2", {{21, {"Work"}, re("x")}, {std::nullopt, {"Work", "Coding"}, re("x")}},
       R"({"title":"x"})", R"(["Work"])"},
      {"depth 3 beats priority 25", {{std::nullopt, {"a", "b", "c"}, re("x")}, {25, {"P"}, re("x")}},
       R"({"title":"x"})", R"(["a","b","c"])"},
      {"priority 31 beats depth 3", {{31, {"P"}, re("x")}, {std::nullopt, {"a", "b", "c"}, re("x")}},
       R"({"title":"x"})", R"(["P"])"},
      {"negative priority loses", {{-1, {"N"}, re("x")}, {std::nullopt, {"D"}, re("y")}, {std::nullopt, {"E"}, re("x")}},
       R"({"title":"x"})", R"(["E"])"},
      {"empty category never wins", {{100, {}, re("x")}}, R"({"title":"x"})", R"(["Uncategorized"])"},
      {"none rule never matches", {{std::nullopt, {"N"}, Rule::none()}}, R"({"title":"x"})", R"(["Uncategorized"])"},
      {"empty pattern never matches", {{std::nullopt, {"E"}, re("")}, {std::nullopt, {"F"}, re("", true)}},
       R"({"title":"x"})", R"(["Uncategorized"])"},
      {"case-insensitive", {{std::nullopt, {"C"}, re("abc", true)}}, R"({"title":"xABCx"})", R"(["C"])"},
      {"case-sensitive by default", {{std::nullopt, {"C"}, re("abc")}}, R"({"title":"xABCx"})", R"(["Uncategorized"])"},
      {"select_keys skips a number", {{std::nullopt, {"T"}, re("5", false, std::vector<std::string>{"title"})}},
       R"({"title":5,"app":"5"})", R"(["Uncategorized"])"},
      {"select_keys skips a missing key", {{std::nullopt, {"T"}, re("x", false, std::vector<std::string>{"title"})}},
       R"({"app":"x"})", R"(["Uncategorized"])"},
      {"select_keys later key matches",
       {{std::nullopt, {"T"}, re("x", false, std::vector<std::string>{"title", "app"})}},
       R"({"title":"y","app":"x"})",
       R"(["T"])"},
      {"any string value", {{std::nullopt, {"A"}, re("^x$")}}, R"({"a":1,"b":"y","c":"x"})", R"(["A"])"},
      {"nested values are not searched", {{std::nullopt, {"A"}, re("x")}}, R"({"a":["x"],"b":{"c":"x"}})",
       R"(["Uncategorized"])"},
      {"old category replaced and tested", {{std::nullopt, {"Old"}, re("^Work$")}}, R"({"$category":"Work"})",
       R"(["Old"])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Id 3 and the one-second duration are there to show that categorize carries both over
    // unchanged.
    auto out = categorize({ev("2024-01-01T10:00:00Z", kSec, c.data, 3)}, c.rules);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(category_of(out[0]), c.category);
    EXPECT_EQ(out[0].id, 3);
    EXPECT_EQ(out[0].duration, tm_models::Span::seconds(1));
  }
}

TEST(Categorize, ManyEventsKeepOrderAndUseTheirOwnData) {
  std::vector<CategoryRule> rules = {{std::nullopt, {"Work"}, re("code")}, {std::nullopt, {"Fun"}, re("game")}};
  std::vector<Event> in;
  const char* titles[] = {"code", "game", "code", "other", "game", "code"};
  // The index doubles as the id, so a changed order shows up even between events with the same
  // title.
  for (int i = 0; i < 6; ++i) in.push_back(ev("2024-01-01T10:00:00Z", kSec, std::string(R"({"t":")") + titles[i] + "\"}", i));
  auto out = categorize(in, rules);
  ASSERT_EQ(out.size(), 6u);
  const char* want[] = {R"(["Work"])", R"(["Fun"])", R"(["Work"])", R"(["Uncategorized"])", R"(["Fun"])", R"(["Work"])"};
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(out[i].id, i);
    EXPECT_EQ(category_of(out[i]), want[i]);
    EXPECT_EQ(out[i].data.at("t"), titles[i]);
  }
  EXPECT_TRUE(categorize({}, rules).empty());
}

TEST(Tag, Table) {
  struct Case {
    const char* name;
    std::vector<TagRule> rules;
    const char* data;
    const char* tags;
  };
  // $tags is written even when nothing matches, as "[]". Names are sorted by byte value, so "B"
  // (0x42) comes before "a" (0x61), and "ab" follows its own prefix "a".
  const Case cases[] = {
      {"no rules", {}, R"({"t":"x"})", "[]"},
      {"duplicates once", {{"r", re("x")}, {"r", re("^x")}}, R"({"t":"x"})", R"(["r"])"},
      {"byte order", {{"b", re("x")}, {"B", re("x")}, {"a", re("x")}, {"ab", re("x")}}, R"({"t":"x"})",
       R"(["B","a","ab","b"])"},
      {"only matching", {{"yes", re("x")}, {"no", re("y")}, {"none", Rule::none()}}, R"({"t":"x"})", R"(["yes"])"},
      {"replaces old tags", {{"n", re("x")}}, R"({"t":"x","$tags":["old"]})", R"(["n"])"},
      {"select keys", {{"k", re("x", false, std::vector<std::string>{"u"})}}, R"({"t":"x","u":"y"})", "[]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = tag({ev("2024-01-01T10:00:00Z", kSec, c.data, 1)}, c.rules);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(tm_models::to_json_text(out[0].data.at("$tags")), c.tags);
  }
}

TEST(RegexRule, CreateErrorsAndSharing) {
  // An empty key list is an error, unlike nullopt, which puts no limit on the keys searched.
  auto empty_keys = RegexRule::create("x", false, std::vector<std::string>{});
  ASSERT_FALSE(empty_keys);
  EXPECT_EQ(empty_keys.error().to_string(),
            "Parsing error at position 0: General parsing error: select_keys must not be empty");
  // Position 2 is the end of "a(", where the closing parenthesis is missing.
  auto bad = RegexRule::create("a(", false, std::nullopt);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().to_string().starts_with("Parsing error at position 2: "));

  // Pattern and case flag together decide sharing. The flag becomes a "(?i)" prefix of the
  // compiled pattern, so c gets an object of its own.
  auto a = RegexRule::create("share-me", false, std::nullopt);
  auto b = RegexRule::create("share-me", false, std::nullopt);
  auto c = RegexRule::create("share-me", true, std::nullopt);
  ASSERT_TRUE(a && b && c);
  EXPECT_EQ(a->regex.get(), b->regex.get());
  EXPECT_NE(a->regex.get(), c->regex.get());
  EXPECT_EQ(c->regex->pattern(), "(?i)share-me");
  EXPECT_FALSE(a->empty_pattern);
}

// The counts bound the cache size from both sides. After its first use lru-0 sees 512 other
// patterns and must be gone, so at most 512 entries are kept. After the touch at i == 300, lru-1
// sees 212 new patterns and lru-0 again, 213 in all, and must still be there.
TEST(RegexRule, LeastRecentlyUsedEviction) {
  auto first = RegexRule::create("lru-0", false, std::nullopt);
  ASSERT_TRUE(first);
  const Regex* first_ptr = first->regex.get();
  auto second = RegexRule::create("lru-1", false, std::nullopt);
  const Regex* second_ptr = second->regex.get();
  // 511 more distinct patterns fill the cache to 513 built; touching lru-1
  // keeps it recent, so lru-0 is the one that leaves.
  for (int i = 2; i < 513; ++i) {
    ASSERT_TRUE(RegexRule::create("lru-" + std::to_string(i), false, std::nullopt));
    if (i == 300) {
      ASSERT_EQ(RegexRule::create("lru-1", false, std::nullopt)->regex.get(), second_ptr);
    }
  }
  auto again = RegexRule::create("lru-0", false, std::nullopt);
  ASSERT_TRUE(again);
  // first still holds the old Regex, so its address cannot have been reused and a different
  // pointer proves a new compile.
  EXPECT_NE(again->regex.get(), first_ptr);  // compiled anew
  EXPECT_EQ(RegexRule::create("lru-1", false, std::nullopt)->regex.get(), second_ptr);
  // The rule built before eviction keeps working.
  EXPECT_TRUE(first->matches(data(R"({"t":"lru-0"})")));
}

TEST(RegexRule, StepLimitCountsAsNoMatchAndTestingGoesOn) {
  // The nested repetition can divide 40 a's into groups in 2^39 ways, and the final b rules out
  // all of them, so a backtracking matcher without a limit would practically never finish.
  std::string bad = std::string(40, 'a') + "b";
  auto r = RegexRule::create("^(a+)+$|^ok$", false, std::nullopt);
  ASSERT_TRUE(r);
  Json d = Json::object();
  d["a"] = bad;
  EXPECT_FALSE(r->matches(d));
  // The value under "a" must not end the search with an error: "ok" under "b" still has to match
  // the second alternative.
  d["b"] = "ok";
  EXPECT_TRUE(r->matches(d));
  auto out = categorize({ev("2024-01-01T10:00:00Z", kSec, tm_models::to_json_text(d))},
                        {{std::nullopt, {"X"}, Rule::regex(*r)}});
  EXPECT_EQ(category_of(out[0]), R"(["X"])");
}

TEST(RegexRule, ConcurrentCreateAndCategorize) {
  std::vector<std::thread> ts;
  // Each thread writes only its own element, so no lock is needed; the totals are read after the
  // joins.
  std::vector<int> ok(6, 0);
  for (int t = 0; t < 6; ++t) {
    ts.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        // i gives seven patterns with both case flags, so the threads keep asking for the same few
        // rules. Only conc-3 matches the event. A failed create is skipped and shows up as a total
        // below 50.
        auto r = RegexRule::create("conc-" + std::to_string(i % 7), i % 2 == 0, std::nullopt);
        if (!r) continue;
        auto out = categorize({ev("2024-01-01T10:00:00Z", kSec, R"({"t":"conc-3"})")},
                              {{std::nullopt, {"Hit"}, Rule::regex(*r)}});
        bool want = i % 7 == 3;
        if ((out[0].data.at("$category").at(0) == "Hit") == want) ++ok[t];
      }
    });
  }
  for (auto& th : ts) th.join();
  for (int v : ok) EXPECT_EQ(v, 50);
}

}  // namespace
}  // namespace tm_transform
