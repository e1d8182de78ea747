#include "tm_models/toml_text.hpp"

#include <gtest/gtest.h>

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
    std::string out = "k = ";
    append_toml_string(out, c.in);
    EXPECT_EQ(out, std::string("k = ") + c.out);
  }
}

}  // namespace
}  // namespace tm_models
