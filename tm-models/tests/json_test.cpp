#include "tm_models/json.hpp"

#include <string>

#include <gtest/gtest.h>

namespace tm_models {
namespace {

std::string err(std::string_view text) {
  auto v = parse_json(text);
  return v ? "ok" : v.error().to_string();
}

TEST(Json, NumbersKeepTheirKind) {
  EXPECT_TRUE(parse_json("1")->is_number_unsigned());
  EXPECT_TRUE(parse_json("-1")->is_number_integer());
  EXPECT_FALSE(parse_json("-1")->is_number_unsigned());
  EXPECT_TRUE(parse_json("1.0")->is_number_float());
  EXPECT_TRUE(parse_json("1e2")->is_number_float());
  EXPECT_TRUE(parse_json("-0")->is_number_float());
  EXPECT_TRUE(parse_json("18446744073709551615")->is_number_unsigned());
  EXPECT_TRUE(parse_json("18446744073709551616")->is_number_float());
  EXPECT_TRUE(parse_json("-9223372036854775808")->is_number_integer());
  EXPECT_TRUE(parse_json("-9223372036854775809")->is_number_float());
  EXPECT_EQ(parse_json("1e-400")->get<double>(), 0.0);
}

TEST(Json, SyntaxErrorsWithPositions) {
  struct Case { const char* in; const char* out; JsonErrorKind kind; };
  const Case cases[] = {
      {"", "EOF while parsing a value at line 1 column 0", JsonErrorKind::Eof},
      {"nul", "EOF while parsing a value at line 1 column 3", JsonErrorKind::Eof},
      {"nulx", "expected ident at line 1 column 4", JsonErrorKind::Syntax},
      {"[1] x", "trailing characters at line 1 column 5", JsonErrorKind::Syntax},
      {"[1,]", "trailing comma at line 1 column 4", JsonErrorKind::Syntax},
      {"{\"a\":1,}", "trailing comma at line 1 column 8", JsonErrorKind::Syntax},
      {"{\"a\" 1}", "expected `:` at line 1 column 6", JsonErrorKind::Syntax},
      {"{1:2}", "key must be a string at line 1 column 2", JsonErrorKind::Syntax},
      {"[1 2]", "expected `,` or `]` at line 1 column 4", JsonErrorKind::Syntax},
      {"{\"a\":1 \"b\"}", "expected `,` or `}` at line 1 column 8", JsonErrorKind::Syntax},
      {"[1,", "EOF while parsing a value at line 1 column 3", JsonErrorKind::Eof},
      {"[1", "EOF while parsing a list at line 1 column 2", JsonErrorKind::Eof},
      {"{\"a\":1", "EOF while parsing an object at line 1 column 6", JsonErrorKind::Eof},
      {"\"abc", "EOF while parsing a string at line 1 column 4", JsonErrorKind::Eof},
      {"[1e999]", "number out of range at line 1 column 6", JsonErrorKind::Syntax},
      {"01", "invalid number at line 1 column 2", JsonErrorKind::Syntax},
      {"-x", "invalid number at line 1 column 2", JsonErrorKind::Syntax},
      {"1.x", "invalid number at line 1 column 3", JsonErrorKind::Syntax},
      {"[\n1,\n]", "trailing comma at line 3 column 1", JsonErrorKind::Syntax},
      {"\"a\\x\"", "invalid escape at line 1 column 4", JsonErrorKind::Syntax},
      {"\"\\udc00\"", "lone leading surrogate in hex escape at line 1 column 7", JsonErrorKind::Syntax},
      {"\"a\x01\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3",
       JsonErrorKind::Syntax},
      {"\"\xff\"", "invalid unicode code point at line 1 column 2", JsonErrorKind::Syntax},
      {"@", "expected value at line 1 column 1", JsonErrorKind::Syntax},
  };
  for (const auto& c : cases) {
    auto v = parse_json(c.in);
    ASSERT_FALSE(v) << c.in;
    EXPECT_EQ(v.error().to_string(), c.out) << c.in;
    EXPECT_EQ(v.error().kind, c.kind) << c.in;
  }
}

TEST(Json, DepthLimitRefusesThe128thLevel) {
  std::string ok(127, '[');
  ok += std::string(127, ']');
  EXPECT_EQ(err(ok), "ok");
  std::string deep(128, '[');
  deep += std::string(128, ']');
  EXPECT_EQ(err(deep), "recursion limit exceeded at line 1 column 128");
  std::string huge(1'000'000, '[');
  EXPECT_NE(err(huge).find("recursion limit exceeded"), std::string::npos);
}

TEST(Json, StringsDecodeEscapesAndSurrogatePairs) {
  EXPECT_EQ(parse_json(R"("\u00e9\ud83d\ude00\/\n")")->get<std::string>(), "\xC3\xA9\xF0\x9F\x98\x80/\n");
}

TEST(Json, DuplicateKeysKeepTheLastValue) {
  EXPECT_EQ(to_json_text(*parse_json(R"({"a":1,"a":2})")), R"({"a":2})");
}

TEST(Json, WriterIsCompactAndSortsKeysByBytes) {
  EXPECT_EQ(to_json_text(*parse_json(R"( {"b" : 1, "a" : {"d":2,"c":3}} )")), R"({"a":{"c":3,"d":2},"b":1})");
  EXPECT_EQ(to_json_text(*parse_json("{\"\xC3\xA9\":1,\"a\":2,\"Z\":3}")), "{\"Z\":3,\"a\":2,\"\xC3\xA9\":1}");
  EXPECT_EQ(to_json_text(*parse_json("[1.0,100,-5,1e-9,0.5,-0.0,true,null]")), "[1.0,100,-5,1e-9,0.5,-0.0,true,null]");
  EXPECT_EQ(to_json_text(Json(std::nan(""))), "null");
}

TEST(Json, StringEscapes) {
  std::string out;
  write_json_string(out, std::string("\"\\\b\t\n\f\r\x01\x1f/\xC3\xA9", 12));
  EXPECT_EQ(out, R"("\"\\\b\t\n\f\r\u0001\u001f/)" "\xC3\xA9\"");
}

TEST(Json, EqualityTellsNumberKindsApart) {
  EXPECT_FALSE(json_equal(*parse_json("1"), *parse_json("1.0")));
  EXPECT_FALSE(json_equal(*parse_json("-1"), *parse_json("-1.0")));
  EXPECT_TRUE(json_equal(*parse_json(R"({"a":[1,{"b":null}]})"), *parse_json(R"({"a":[1,{"b":null}]})")));
  EXPECT_FALSE(json_equal(*parse_json(R"({"a":[1]})"), *parse_json(R"({"a":[1,2]})")));
  EXPECT_FALSE(json_equal(*parse_json(R"({"a":1})"), *parse_json(R"({"b":1})")));
}

TEST(Json, IdenticalAlsoTellsTheSignOfZeroApart) {
  // Nested, so the recursion carries the stricter rule down.
  EXPECT_TRUE(json_equal(*parse_json(R"({"a":[0.0]})"), *parse_json(R"({"a":[-0.0]})")));
  EXPECT_FALSE(json_identical(*parse_json(R"({"a":[0.0]})"), *parse_json(R"({"a":[-0.0]})")));
  EXPECT_TRUE(json_identical(*parse_json(R"({"a":[1.5,{"b":"x"}]})"), *parse_json(R"({"a":[1.5,{"b":"x"}]})")));
  EXPECT_FALSE(json_identical(*parse_json("1"), *parse_json("1.0")));
}

TEST(Json, UnexpectedTexts) {
  EXPECT_EQ(unexpected_text(*parse_json("null")), "null");
  EXPECT_EQ(unexpected_text(*parse_json("true")), "boolean `true`");
  EXPECT_EQ(unexpected_text(*parse_json("5")), "integer `5`");
  EXPECT_EQ(unexpected_text(*parse_json("-5")), "integer `-5`");
  EXPECT_EQ(unexpected_text(*parse_json("1.5")), "floating point `1.5`");
  EXPECT_EQ(unexpected_text(*parse_json("2")), "integer `2`");
  EXPECT_EQ(unexpected_text(*parse_json("2.0")), "floating point `2.0`");
  EXPECT_EQ(unexpected_text(*parse_json(R"("a\"b\n")")), R"(string "a\"b\n")");
  EXPECT_EQ(unexpected_text(*parse_json("[]")), "sequence");
  EXPECT_EQ(unexpected_text(*parse_json("{}")), "map");
}

TEST(Json, EscapeControlsLeavesPrintableTextAlone) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain text \\ \"quoted\" caf\xc3\xa9", "plain text \\ \"quoted\" caf\xc3\xa9"},
      {"a\nb\rc\td", "a\\nb\\rc\\td"},
      {std::string("nul\0end", 7), "nul\\u{0}end"},
      {"\x1b[2J\x7f", "\\u{1b}[2J\\u{7f}"},
      {"csi \xc2\x9b and nbsp \xc2\xa0", "csi \\u{9b} and nbsp \xc2\xa0"},
  };
  for (const auto& c : cases) EXPECT_EQ(escape_controls(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace tm_models
