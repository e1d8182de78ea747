// categorize and tag over events read from a bucket: nested categories,
// priorities, ties, case folding, selected keys and the step limit.
#include <gtest/gtest.h>

#include <map>

#include "query_fixture.hpp"

namespace tm_query::testing {
namespace {

// Runs categorize and tag on one small bucket and reduces the result to a map from app to the text
// of one data key, so that a test can compare all events at once.
class ClassifyTest : public QueryTest {
 protected:
  void SetUp() override {
    // Each event has its own app, because by_app uses the app as the map key and a repeated one
    // would overwrite the earlier entry. The slack title, a long run of "a" with a different last
    // character, serves the step limit test.
    add_bucket("w", "hostA",
               {event("2024-05-01T10:00:00Z", 10, R"({"app":"code","title":"main.cpp - editor"})"),
                event("2024-05-01T10:01:00Z", 10, R"({"app":"firefox","title":"YouTube"})"),
                event("2024-05-01T10:02:00Z", 10, R"({"app":"term","title":"vim"})"),
                event("2024-05-01T10:03:00Z", 10, R"({"app":"slack","title":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa!"})")});
  }

  // app → the JSON text of the data key `key` after running `code`.
  std::map<std::string, std::string> by_app(const std::string& code, const char* key) {
    std::map<std::string, std::string> out;
    auto r = run(code);
    if (!r) {
      // A failed query gives a map with the single key "error", so a comparison of whole maps
      // prints the message.
      out["error"] = r.error().fmt_display();
      return out;
    }
    for (const auto& v : r->as_list()) {
      const auto data = v.to_event().data;
      // Keeps a key that is not there apart from one that holds an empty list or null.
      std::string text = "absent";
      if (data.contains(key)) {
        text.clear();
        // The text is cleared first because write_json appends to it.
        tm_models::write_json(text, data[key]);
      }
      out[data["app"].get<std::string>()] = text;
    }
    return out;
  }
  // The rules are pasted into the program as source text, so they pass through the query parser as
  // list and dict literals.
  std::map<std::string, std::string> categories(const std::string& rules) {
    return by_app("RETURN = categorize(query_bucket(\"w\"), " + rules + ");", "$category");
  }
};

using Map = std::map<std::string, std::string>;

// Both built-ins write their key even with no rules: a category list with the one entry
// "Uncategorized", and an empty tag list.
TEST_F(ClassifyTest, NoRulesGiveUncategorizedAndNoTags) {
  const std::string u = R"(["Uncategorized"])";
  EXPECT_EQ(categories("[]"), (Map{{"code", u}, {"firefox", u}, {"slack", u}, {"term", u}}));
  EXPECT_EQ(by_app("RETURN = tag(query_bucket(\"w\"), []);", "$tags"),
            (Map{{"code", "[]"}, {"firefox", "[]"}, {"slack", "[]"}, {"term", "[]"}}));
}

TEST_F(ClassifyTest, DeeperPathsWinUnlessPrioritiesSayOtherwise) {
  const std::string work = R"(["Work"])", prog = R"(["Work","Programming"])", u = R"(["Uncategorized"])";
  struct Case {
    std::string rules;
    std::string code_category;
  };
  // Without a stated priority each path level counts 10. A stated one replaces that value and is
  // not added to it: "Work" with 25 beats the nested path's 20, but with 15 it loses, though 10 +
  // 15 would have won. With select_keys set to "app" the pattern "main" fails, since the word
  // stands only in the title.
  const Case cases[] = {
      // Effective priority 10 for ["Work"], 20 for the nested path, wherever they stand.
      {R"([[["Work"], {"type": "regex", "regex": "code|term"}], [["Work", "Programming"], {"type": "regex", "regex": "main\.cpp"}]])", prog},
      {R"([[["Work", "Programming"], {"type": "regex", "regex": "main\.cpp"}], [["Work"], {"type": "regex", "regex": "code|term"}]])", prog},
      {R"([[["Work"], {"type": "regex", "regex": "code|term", "priority": 25}], [["Work", "Programming"], {"type": "regex", "regex": "main\.cpp"}]])", work},
      {R"([[["Work"], {"type": "regex", "regex": "code|term", "priority": 15}], [["Work", "Programming"], {"type": "regex", "regex": "main\.cpp"}]])", prog},
      {R"([[["Work"], {"type": "regex", "regex": "code|term", "weight": 25}], [["Work", "Programming"], {"type": "regex", "regex": "main\.cpp"}]])", work},
      // Equal effective priority: the later rule wins.
      {R"([[["A"], {"type": "regex", "regex": "code"}], [["B"], {"type": "regex", "regex": "code"}]])", R"(["B"])"},
      {R"([[["A"], {"type": "regex", "regex": "code", "priority": 3}], [["B", "C"], {"type": "regex", "regex": "code", "priority": 3}], [["D"], {"type": "regex", "regex": "code", "priority": 2}]])", R"(["B","C"])"},
      // Rules that never match: none, an empty path, an empty pattern.
      {R"([[["A"], {"type": "none"}], [[], {"type": "regex", "regex": "code"}], [["B"], {"type": "regex", "regex": ""}]])", u},
      // select_keys limits where the pattern looks.
      {R"([[["A"], {"type": "regex", "regex": "main", "select_keys": ["app"]}]])", u},
      {R"([[["A"], {"type": "regex", "regex": "main", "select_keys": ["app", "title"]}]])", R"(["A"])"},
  };
  for (const auto& c : cases) {
    auto got = categories(c.rules);
    // If the query failed, the map has no "code" entry and the lookup yields an empty string,
    // which matches no expected category.
    EXPECT_EQ(got["code"], c.code_category) << c.rules;
  }
  // Checks the other events as well: "term" matches only the "Work" pattern, while "code" matches
  // both rules and takes the deeper path.
  auto first = categories(cases[0].rules);
  EXPECT_EQ(first, (Map{{"code", prog}, {"firefox", u}, {"slack", u}, {"term", work}}));
}

// Matching respects case unless the rule says otherwise: the stored title is "YouTube", the
// pattern "YOUTUBE".
TEST_F(ClassifyTest, IgnoreCase) {
  EXPECT_EQ(categories(R"([[["Media"], {"type": "regex", "regex": "YOUTUBE"}]])")["firefox"], R"(["Uncategorized"])");
  EXPECT_EQ(categories(R"([[["Media"], {"type": "regex", "regex": "YOUTUBE", "ignore_case": true}]])")["firefox"],
            R"(["Media"])");
}

TEST_F(ClassifyTest, TagsAreSortedWithoutDuplicates) {
  // The "code" event matches "z" first and then "a" twice, once by its app and once by "main" in
  // its title, yet "a" appears once and before "z". The rule of type "none" adds nothing.
  auto tags = by_app(R"(RETURN = tag(query_bucket("w"), [["z", {"type": "regex", "regex": "code"}], ["a", {"type": "regex", "regex": "code|term"}], ["a", {"type": "regex", "regex": "main"}], ["n", {"type": "none"}]]);)",
                     "$tags");
  EXPECT_EQ(tags, (Map{{"code", R"(["a","z"])"}, {"firefox", "[]"}, {"slack", "[]"}, {"term", R"(["a"])"}}));
}

TEST_F(ClassifyTest, CatastrophicPatternsEndAtTheStepLimit) {
  // Nested quantifiers against a long run of "a" and a failing end: without
  // the step limit this search would not finish.
  auto cats = categories(R"([[["Slow"], {"type": "regex", "regex": "(a+)+$"}]])");
  // The final "!" keeps the pattern from matching, so the expected value is what a finished search
  // would give too. The point is that the query returns, and without an error.
  EXPECT_EQ(cats["slack"], R"(["Uncategorized"])");
  auto tags = by_app(R"(RETURN = tag(query_bucket("w"), [["slow", {"type": "regex", "regex": "(a|aa)+$"}]]);)", "$tags");
  EXPECT_EQ(tags["slack"], "[]");
}

TEST_F(ClassifyTest, OrderAndOtherFieldsKept) {
  // The variable is read twice within one list. The first read has to leave the value in place for
  // the second, or one of the two lists would come out damaged.
  auto r = run(R"(e = query_bucket("w"); RETURN = [e, categorize(e, [])];)");
  ASSERT_TRUE(r.has_value());
  const auto& before = r->as_list()[0].as_list();
  const auto& after = r->as_list()[1].as_list();
  // Stops the test on a length mismatch, because the loop indexes both lists with one counter.
  ASSERT_EQ(before.size(), after.size());
  // Comparing position by position also catches a changed order. The added category is left out of
  // the comparison, as it is meant to differ.
  for (std::size_t i = 0; i < before.size(); ++i) {
    EXPECT_EQ(before[i].to_event().timestamp, after[i].to_event().timestamp);
    EXPECT_EQ(before[i].to_event().id, after[i].to_event().id);
    EXPECT_EQ(before[i].to_event().data["title"], after[i].to_event().data["title"]);
  }
}

}  // namespace
}  // namespace tm_query::testing
