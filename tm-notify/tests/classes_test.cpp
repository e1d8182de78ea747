/*
 * Checks how the category class settings are read, from JSON text and from a value already parsed.
 * Accepted input is compared field by field, in the object form and in the list form, where
 * position decides the field. Refused input is compared by its error text, since the wording tells
 * what was found and what was expected. The cases together fix which fields may be absent or null
 * and which may not.
 */
#include <gtest/gtest.h>

#include "tm_models/json.hpp"
#include "tm_notify/classes.hpp"

namespace tm_notify {
namespace {

// The list form runs id, name, rule, data, and its rule runs type, regex, ignore_case. The last
// entry leaves out data and shortens its rule to the type alone, so trailing optional elements may
// be missing. Keys the reader does not know, such as `extra`, are passed over.
TEST(Classes, ReadsObjectsAndArrays) {
  auto r = read_classes(R"([
    {"name": ["Work"], "rule": {"type": "regex", "regex": "code|term"}},
    {"id": 7, "name": ["Media", "Video"], "rule": {"type": "regex", "regex": "tube", "ignore_case": true},
     "data": {"color": "#f00", "score": 2}, "extra": [1, 2]},
    {"id": null, "name": [], "rule": {"type": "none"}, "data": null},
    [3, ["Comms"], ["regex", "mail", false], {"score": -1}],
    [null, ["Uncategorized"], ["none"]]
  ])");
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  ASSERT_EQ(r->size(), 5u);
  const auto& v = *r;
  // Neither id nor ignore_case is in the input: the id stays unset and ignore_case becomes false.
  EXPECT_EQ(v[0], (ClassSetting{std::nullopt, {"Work"}, {"regex", "code|term", false}, std::nullopt}));
  EXPECT_EQ(v[1].id, 7);
  EXPECT_EQ(v[1].name, (std::vector<std::string>{"Media", "Video"}));
  EXPECT_TRUE(v[1].rule.ignore_case);
  ASSERT_TRUE(v[1].data);
  EXPECT_EQ(tm_models::to_json_text(*v[1].data), R"({"color":"#f00","score":2})");
  // A null id or data reads the same as a missing one. An empty name list is accepted, and a rule
  // without a regex gets an empty string.
  EXPECT_EQ(v[2], (ClassSetting{std::nullopt, {}, {"none", "", false}, std::nullopt}));
  EXPECT_EQ(v[3].id, 3);
  EXPECT_EQ(v[3].rule, (CategorySpec{"regex", "mail", false}));
  EXPECT_EQ(tm_models::to_json_text(*v[3].data), R"({"score":-1})");
  EXPECT_EQ(v[4], (ClassSetting{std::nullopt, {"Uncategorized"}, {"none", "", false}, std::nullopt}));

  auto empty = read_classes(" [ ] ");
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
}

// An id must be written as an integer: 1.0 and 1e3 are whole numbers but still floating point, and
// 2147483648 is one past the largest i32. Null is refused for name, type, regex and ignore_case,
// although id and data accept it. A list that is too short reports its length, while one that is
// too long reports trailing characters.
TEST(Classes, RefusesWhatDoesNotFit) {
  struct Case {
    const char* json;
    const char* error;
  };
  const Case cases[] = {
      {R"([{"name": ["A"], "rule": {"regex": "x"}}])", "missing field `type`"},
      {R"([{"rule": {"type": "none"}}])", "missing field `name`"},
      {R"([{"name": ["A"]}])", "missing field `rule`"},
      {R"([{"name": ["A"], "name": ["B"], "rule": {"type": "none"}}])", "duplicate field `name`"},
      {R"([{"name": ["A"], "rule": {"type": "none", "type": "regex"}}])", "duplicate field `type`"},
      {R"([{"id": 1.5, "name": ["A"], "rule": {"type": "none"}}])", "invalid type: floating point `1.5`, expected i32"},
      {R"([{"id": 1e3, "name": ["A"], "rule": {"type": "none"}}])", "expected i32"},
      {R"([{"id": 1.0, "name": ["A"], "rule": {"type": "none"}}])", "expected i32"},
      {R"([{"id": 2147483648, "name": ["A"], "rule": {"type": "none"}}])",
       "invalid value: integer `2147483648`, expected i32"},
      {R"([{"id": "1", "name": ["A"], "rule": {"type": "none"}}])", "invalid type: string \"1\", expected i32"},
      {R"([{"name": "A", "rule": {"type": "none"}}])", "invalid type: string \"A\", expected a sequence"},
      {R"([{"name": [1], "rule": {"type": "none"}}])", "expected a string"},
      {R"([{"name": null, "rule": {"type": "none"}}])", "invalid type: null, expected a sequence"},
      {R"([{"name": ["A"], "rule": {"type": null}}])", "invalid type: null, expected a string"},
      {R"([{"name": ["A"], "rule": {"type": "regex", "regex": null}}])", "invalid type: null, expected a string"},
      {R"([{"name": ["A"], "rule": {"type": "regex", "ignore_case": null}}])", "invalid type: null, expected a boolean"},
      {R"([{"name": ["A"], "rule": {"type": "regex", "ignore_case": 1}}])", "invalid type: integer `1`, expected a boolean"},
      {R"([[1, ["A"]]])", "invalid length 2, expected struct ClassSetting with 4 elements"},
      {R"([[1, ["A"], ["none"], null, 5]])", "trailing characters"},
      {R"([[1, ["A"], []]])", "invalid length 0, expected struct CategorySpec with 3 elements"},
      {R"([[1, ["A"], ["regex", "x", true, 1]]])", "trailing characters"},
      {R"({"message": "Unauthorized"})", "invalid type: map, expected a sequence"},
      {R"("text")", "invalid type: string \"text\", expected a sequence"},
      {"5", "invalid type: integer `5`, expected a sequence"},
      {R"([5])", "invalid type: integer `5`, expected struct ClassSetting"},
      {R"([] x)", "trailing characters"},
  };
  for (const auto& c : cases) {
    auto r = read_classes(c.json);
    ASSERT_FALSE(r.has_value()) << c.json;
    // Only a part of the message has to match, so a case may leave out the beginning, as "expected
    // i32" does for 1e3.
    EXPECT_NE(r.error().message.find(c.error), std::string::npos) << c.json << "\n  got: " << r.error().to_string();
  }
}

// The parsed value still knows that 1.0 was written as a floating point number, so this route
// refuses it just as the text route does. The whole message is compared here, which shows that
// nothing is added after it, such as a position in the text.
TEST(Classes, FromAParsedValue) {
  auto value = tm_models::parse_json(R"([{"name": ["A"], "rule": {"type": "none"}, "id": 1.0}])").value();
  auto bad = classes_from_value(value);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().to_string(), "invalid type: floating point `1.0`, expected i32");

  auto good = classes_from_value(tm_models::parse_json(R"([{"name": ["A"], "rule": {"type": "none"}}])").value());
  ASSERT_TRUE(good.has_value());
  EXPECT_EQ(good->size(), 1u);
}

}  // namespace
}  // namespace tm_notify
