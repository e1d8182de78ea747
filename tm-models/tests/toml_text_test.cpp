/*
 * Checks how strings are quoted for TOML and how parsed TOML values are described in words.
 * Descriptions are taken from nodes that toml++ has parsed, so they show the value and not its
 * spelling in the source. The secret form names the kind alone.
 */
#include "tm_models/toml_text.hpp"

#include <gtest/gtest.h>
#include <toml++/toml.h>

namespace tm_models {
namespace {

TEST(TomlText, BasicStringEscapes) {
  struct Case { std::string in; const char* out; };
  const Case cases[] = {
      {"plain", "\"plain\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"\b\t\n\f\r", "\"\\b\\t\\n\\f\\r\""},
      {std::string("\x01\x1f\x7f", 3), "\"\\u0001\\u001F\\u007F\""},
      {std::string("nul\0", 4), "\"nul\\u0000\""},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
  };
  for (const auto& c : cases) {
    // Starting from a filled string shows that the function appends and does not overwrite.
    std::string out = "k = ";
    append_toml_string(out, c.in);
    EXPECT_EQ(out, std::string("k = ") + c.out);
  }
}

// Every program describes a value in the server's words: a float keeps its
// fraction ("5.0", not "5"), a string is quoted with escapes.
TEST(TomlText, ValueDescriptions) {
  struct Case { const char* value; const char* text; const char* secret; };
  // 5e0 and 5.0 parse to the same double and so read alike. Arrays, tables and dates show their
  // kind only, even when not secret.
  const Case cases[] = {
      {"5.0", "floating point `5.0`", "floating point"},
      {"5e0", "floating point `5.0`", "floating point"},
      {"1.5", "floating point `1.5`", "floating point"},
      {"-0.25", "floating point `-0.25`", "floating point"},
      {"5", "integer `5`", "integer"},
      {"-9223372036854775808", "integer `-9223372036854775808`", "integer"},
      {R"("a\"b")", R"(string "a\"b")", "string"},
      {"true", "boolean `true`", "boolean"},
      {"false", "boolean `false`", "boolean"},
      {"[1, 2]", "sequence", "sequence"},
      {"{ a = 1 }", "map", "map"},
      {"1979-05-27", "datetime", "datetime"},
      {"07:32:00", "datetime", "datetime"},
      {"1979-05-27T07:32:00Z", "datetime", "datetime"},
  };
  for (const auto& c : cases) {
    // The node pointer below points into doc, so doc has to outlive both descriptions.
    auto doc = toml::parse(std::string("x = ") + c.value);
    const toml::node* x = doc.get("x");
    ASSERT_NE(x, nullptr) << c.value;
    EXPECT_EQ(describe_toml_value(*x), c.text) << c.value;
    EXPECT_EQ(describe_toml_value(*x, /*secret=*/true), c.secret) << c.value;
  }
}

}  // namespace
}  // namespace tm_models
