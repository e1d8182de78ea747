/*
 * Pins down the JSON layer on its own: how text becomes values, which errors it raises and where,
 * and how values are written back. Most tests parse a literal and either inspect the value or
 * write it out again, so reader and writer are often checked together. Others compare against the
 * standard library's number conversion or against strings built by hand, one byte position at a
 * time. The remaining tests cover the two notions of equality and the helpers that word values and
 * control characters for messages.
 */
#include "tm_models/json.hpp"

#include <bit>
#include <charconv>
#include <cstdint>
#include <random>
#include <string>

#include <gtest/gtest.h>

namespace tm_models {
namespace {

// Returns the full error text with its position, or "ok" when the text parses.
std::string err(std::string_view text) {
  auto v = parse_json(text);
  return v ? "ok" : v.error().to_string();
}

// The kind follows from the spelling and the range. 18446744073709551615 is the largest unsigned
// 64-bit value, and one more turns into a float, as does one below the smallest signed value. "-0"
// must be a float because an integer can't keep the sign. A number too small for a double becomes
// 0.0 and is not an error.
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

// Short decimals are read without the library's general conversion; the
// value must be the library's to the bit, signed zeros included.
TEST(Json, DecimalsReadAsTheLibraryReadsThem) {
  // The fixed seed makes each run test the same decimals, so a failure can be repeated.
  std::mt19937_64 gen(7);
  for (int i = 0; i < 50000; ++i) {
    // One random number settles the shape: its remainder the digit count from 1 to 17, one higher
    // bit the sign, and the bits from 16 up the place of the point.
    const std::uint64_t u = gen();
    const int digits = 1 + static_cast<int>(u % 17);
    std::string text = (u >> 8) % 2 ? "-" : "";
    std::string all = std::to_string(gen() % 1'000'000'000'000'000'000ULL);
    // The zeros guarantee enough characters to cut from and bring in leading zeros: 42 with five
    // digits becomes "00042".
    all = std::string(20, '0') + all;
    all = all.substr(all.size() - static_cast<std::size_t>(digits));
    const std::size_t point = 1 + (u >> 16) % static_cast<std::uint64_t>(digits);
    // A point after the last digit would leave no fraction, and the text would read as an integer.
    if (point == static_cast<std::size_t>(digits)) continue;
    std::string int_part = all.substr(0, point);
    // JSON forbids leading zeros, but one digit must remain. "007" becomes "7"; in "000" nothing
    // is found, so the minimum picks 2 and "0" is left.
    int_part.erase(0, std::min(int_part.find_first_not_of('0'), int_part.size() - 1));
    text += int_part + "." + all.substr(point);
    double want;
    std::from_chars(text.data(), text.data() + text.size(), want);
    auto got = parse_json(text);
    ASSERT_TRUE(got) << text;
    ASSERT_TRUE(got->is_number_float()) << text;
    // Comparing bits tells -0.0 from 0.0, which == would treat as equal.
    EXPECT_EQ(std::bit_cast<std::uint64_t>(got->get<double>()), std::bit_cast<std::uint64_t>(want)) << text;
  }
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
  // Reading must stop at the limit: one nested call per bracket for a million brackets could
  // exhaust the stack.
  std::string huge(1'000'000, '[');
  EXPECT_NE(err(huge).find("recursion limit exceeded"), std::string::npos);
}

TEST(Json, StringsDecodeEscapesAndSurrogatePairs) {
  // The surrogates d83d and de00 combine to 0x10000 + (0x3d << 10) + 0x200 = 0x1F600, which takes
  // four bytes in UTF-8. Encoding each half separately would give invalid text.
  EXPECT_EQ(parse_json(R"("\u00e9\ud83d\ude00\/\n")")->get<std::string>(), "\xC3\xA9\xF0\x9F\x98\x80/\n");
}

TEST(Json, DuplicateKeysKeepTheLastValue) {
  EXPECT_EQ(to_json_text(*parse_json(R"({"a":1,"a":2})")), R"({"a":2})");
}

TEST(Json, WriterIsCompactAndSortsKeysByBytes) {
  EXPECT_EQ(to_json_text(*parse_json(R"( {"b" : 1, "a" : {"d":2,"c":3}} )")), R"({"a":{"c":3,"d":2},"b":1})");
  // Byte order puts "Z" (0x5A) before "a" (0x61), and the accented letter, starting with 0xC3,
  // after both.
  EXPECT_EQ(to_json_text(*parse_json("{\"\xC3\xA9\":1,\"a\":2,\"Z\":3}")), "{\"Z\":3,\"a\":2,\"\xC3\xA9\":1}");
  // Written exactly as read: whole floats keep their ".0", so they are floats again when parsed,
  // and negative zero keeps its sign.
  EXPECT_EQ(to_json_text(*parse_json("[1.0,100,-5,1e-9,0.5,-0.0,true,null]")), "[1.0,100,-5,1e-9,0.5,-0.0,true,null]");
  // JSON has no spelling for NaN.
  EXPECT_EQ(to_json_text(Json(std::nan(""))), "null");
}

TEST(Json, StringEscapes) {
  std::string out;
  write_json_string(out, std::string("\"\\\b\t\n\f\r\x01\x1f/\xC3\xA9", 12));
  EXPECT_EQ(out, R"("\"\\\b\t\n\f\r\u0001\u001f/)" "\xC3\xA9\"");
}

// Strings longer than one step of the byte scan, with the byte that ends a
// plain run at every position: the reader stops at that byte (same message
// and column) and the writer escapes exactly it.
TEST(Json, LongStringsStopAtTheByteThatMatters) {
  struct Stop { char byte; const char* message; };
  const Stop stops[] = {
      {'\x01', "control character (\\u0000-\\u001F) found while parsing a string"},
      {'\x1f', "control character (\\u0000-\\u001F) found while parsing a string"},
      {'\xff', "invalid unicode code point"},
  };
  for (std::size_t at = 0; at < 40; ++at) {
    std::string body(40, 'x');
    for (const auto& stop : stops) {
      body[at] = stop.byte;
      auto v = parse_json("\"" + body + "\"");
      ASSERT_FALSE(v) << at;
      // The opening quote is column 1, so the byte at index `at` stands in column `at` + 2.
      EXPECT_EQ(v.error().to_string(), std::string(stop.message) + " at line 1 column " + std::to_string(at + 2)) << at;
    }
    body[at] = '\\';
    // The two characters of the escape decode to one newline, so the result is 40 bytes long
    // again.
    auto escaped = parse_json("\"" + body.substr(0, at) + "\\n" + body.substr(at + 1) + "\"");
    ASSERT_TRUE(escaped) << at;
    std::string want = body;
    want[at] = '\n';
    EXPECT_EQ(escaped->get<std::string>(), want) << at;
    // The closing quote is missing: the opening one and `at` + 20 letters are read before the end,
    // hence column `at` + 21.
    auto cut = parse_json("\"" + std::string(at + 20, 'y'));
    ASSERT_FALSE(cut);
    EXPECT_EQ(cut.error().to_string(), "EOF while parsing a string at line 1 column " + std::to_string(at + 21));
    // The first four must be escaped and the rest copied. 0x80 is negative where char is signed,
    // so a signed comparison with 0x20 would take it for a control character. It is also not valid
    // UTF-8 by itself, which shows that the writer copies such bytes without checking them.
    for (char c : {'"', '\\', '\n', '\x1f', '\x7f', '\x80', ' '}) {
      std::string text(40, 'z');
      text[at] = c;
      std::string out;
      write_json_string(out, text);
      std::string expect = "\"" + text.substr(0, at);
      if (c == '"') expect += "\\\"";
      else if (c == '\\') expect += "\\\\";
      else if (c == '\n') expect += "\\n";
      else if (c == '\x1f') expect += "\\u001f";
      else expect += c;
      expect += text.substr(at + 1) + "\"";
      EXPECT_EQ(out, expect) << at << " " << int(c);
    }
  }
}

// Keys in order go in at the end of the map, others by search; either way
// a repeated key keeps its last value and escaped keys are decoded.
TEST(Json, ObjectKeysInAnyOrder) {
  EXPECT_EQ(to_json_text(*parse_json(R"({"b":1,"a":2,"b":3,"c\u0041":4,"a":5,"cA":6,"d":"long value with \"quotes\" inside"})")),
            R"({"a":5,"b":3,"cA":6,"d":"long value with \"quotes\" inside"})");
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
  // json_equal takes 0.0 and -0.0 as the same number; json_identical doesn't.
  EXPECT_FALSE(json_identical(*parse_json(R"({"a":[0.0]})"), *parse_json(R"({"a":[-0.0]})")));
  EXPECT_TRUE(json_identical(*parse_json(R"({"a":[1.5,{"b":"x"}]})"), *parse_json(R"({"a":[1.5,{"b":"x"}]})")));
  EXPECT_FALSE(json_identical(*parse_json("1"), *parse_json("1.0")));
}

// These are the phrases that follow "invalid type:" in reader errors. Floats keep their ".0" so
// that 2.0 isn't reported as an integer, and strings are quoted and escaped.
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

// Newline, carriage return and tab get short escapes and other controls their code point in hex.
// Backslashes and quotes stay as they are, so the result is for display and can't be turned back
// reliably. U+009B and the no-break space share the lead byte 0xC2, so the second byte must decide
// which is escaped. The NUL case needs its explicit length, or the string would end at "nul".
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
