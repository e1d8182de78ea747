/*
 * Checks functions that work directly on compact JSON text against the same operations on a parsed
 * Json value. The fixtures must already be in the form that to_json_text writes, so that a scan of
 * the text and a walk of the parsed value meet the same members in the same order.
 */
#include "tm_models/compact_data.hpp"

#include <gtest/gtest.h>

#include "tm_models/json.hpp"

namespace tm_models {
namespace {

// Data texts in the compact form, with the strings that trip a naive scan:
// quotes, backslashes and braces inside strings, escaped keys that sort
// apart from their written form, nested values.
const char* const kTexts[] = {
    R"({})",
    R"({"a":1})",
    R"({"app":"x","title":"q\"uote\\"})",
    R"({"\n":"nl","$b":"dollar","a":{"x":["]",{"y":"\\\""}],"}":"{"},"z":null})",
    R"({"!":true,"$category":["Old"],"%":[1,2.5,-0.0],"app":"\u0007","t":"é\\"})",
};

// Dereferences the result unchecked, so the text must be valid JSON.
Json parsed(std::string_view text) { return *parse_json(text); }

TEST(CompactData, MembersAndLookupsAgreeWithTheParsedValue) {
  for (const char* text : kTexts) {
    ASSERT_EQ(to_json_text(parsed(text)), text);  // the fixtures are in the compact form
    const Json v = parsed(text);
    CompactMembers members(text);
    std::size_t n = 0;
    for (auto it = v.begin(); it != v.end(); ++it, ++n) {
      auto m = members.next();
      ASSERT_TRUE(m) << text;
      std::string quoted;
      // CompactMembers yields keys as written, with quotes and escapes, so the parsed key is
      // encoded again before comparing. compact_member takes this quoted form too.
      write_json_string(quoted, it.key());
      EXPECT_EQ(m->key, quoted) << text;
      EXPECT_EQ(compact_key_text(m->key), it.key()) << text;
      EXPECT_EQ(m->value, to_json_text(it.value())) << text;
      EXPECT_EQ(compact_member(text, quoted), std::optional<std::string_view>(m->value)) << text;
      std::string s;
      EXPECT_EQ(compact_string_value(m->value, s), it.value().is_string()) << text;
      if (it.value().is_string()) {
        EXPECT_EQ(s, it.value().get<std::string>()) << text;
      }
    }
    EXPECT_FALSE(members.next()) << text;
    EXPECT_EQ(n, v.size());
    EXPECT_FALSE(compact_member(text, "\"missing\""));
  }
}

TEST(CompactData, SettingAMemberGivesTheTextOfTheChangedValue) {
  // The keys cover both replacing and inserting, and are passed unquoted. The newline sorts before
  // "!" by its real value, although its escaped form starts with a backslash, which sorts after
  // "$".
  const char* const keys[] = {"$category", "a", "\n", "zz", "!", "$b", "app", ""};
  const char* const values[] = {R"(["Work","Programming"])", "null", R"("s\"")"};
  for (const char* text : kTexts) {
    for (const char* key : keys) {
      for (const char* value : values) {
        Json want = parsed(text);
        want[key] = parsed(value);
        EXPECT_EQ(compact_with_member(text, key, value), to_json_text(want)) << text << " " << key;
      }
    }
  }
}

TEST(CompactData, ValuesEqualByKindWithZerosOfEitherSign) {
  struct Case { const char* a; const char* b; bool equal; };
  // An integer and a float of equal value differ. Zeros of either sign match, also inside arrays
  // and objects, but not inside strings, and 10.0 against -10.0 shows that other signs still
  // count.
  const Case cases[] = {
      {"1", "1", true},       {"1", "1.0", false},          {"0.0", "-0.0", true},
      {"[0.0]", "[-0.0]", true}, {"\"0.0\"", "\"-0.0\"", false}, {"{\"a\":-0.0}", "{\"a\":0.0}", true},
      {"10.0", "-10.0", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(compact_values_equal(c.a, c.b), c.equal) << c.a << " " << c.b;
    EXPECT_EQ(json_equal(parsed(c.a), parsed(c.b)), c.equal) << c.a << " " << c.b;
  }
}

}  // namespace
}  // namespace tm_models
