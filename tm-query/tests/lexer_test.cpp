#include "tm_query/lexer.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace tm_query {
namespace {

// Every token of a text as "Kind(payload)@lo-hi:line", joined by spaces.
std::string lex_all(const std::string& text) {
  Lexer lx(text);
  std::string out;
  while (auto t = lx.next()) {
    if (!out.empty()) out += " ";
    out += token_text(t->first) + "@" + std::to_string(t->second.lo) + "-" + std::to_string(t->second.hi) + ":" +
           std::to_string(t->second.line);
  }
  // The end is final.
  EXPECT_FALSE(lx.next().has_value()) << text;
  return out;
}

struct LexCase {
  std::string text;
  std::string tokens;
};

TEST(Lexer, LongestMatchOverTheRules) {
  const std::vector<LexCase> cases = {
      {"", ""},
      {" \t\r\n# only a comment\n\n", ""},
      {"x = 1 # note\ny == 2",
       "Ident(\"x\")@0-1:1 Assign@2-3:1 Number(1.0)@4-5:1 Ident(\"y\")@13-14:2 Equals@15-17:2 Number(2.0)@18-19:2"},
      {"a\r\nb", "Ident(\"a\")@0-1:1 Ident(\"b\")@3-4:2"},
      {"if elif else return", "If@0-2:1 ElseIf@3-7:1 Else@8-12:1 Return@13-19:1"},
      {"If ELSE iff true_ none elseif returned",
       "Ident(\"If\")@0-2:1 Ident(\"ELSE\")@3-7:1 Ident(\"iff\")@8-11:1 Ident(\"true_\")@12-17:1 "
       "Ident(\"none\")@18-22:1 Ident(\"elseif\")@23-29:1 Ident(\"returned\")@30-38:1"},
      {"true True false False TRUE",
       "Bool(true)@0-4:1 Bool(true)@5-9:1 Bool(false)@10-15:1 Bool(false)@16-21:1 Ident(\"TRUE\")@22-26:1"},
      {"=== ==", "Equals@0-2:1 Assign@2-3:1 Equals@4-6:1"},
      {"+-*/%()[]{},:;",
       "Plus@0-1:1 Minus@1-2:1 Star@2-3:1 Slash@3-4:1 Percent@4-5:1 LParen@5-6:1 RParen@6-7:1 LBracket@7-8:1 "
       "RBracket@8-9:1 LBrace@9-10:1 RBrace@10-11:1 Comma@11-12:1 Colon@12-13:1 Semi@13-14:1"},
      {"_a1 b_2", "Ident(\"_a1\")@0-3:1 Ident(\"b_2\")@4-7:1"},
      // Numerals: no sign, no exponent, a trailing point is allowed.
      {"0012 1. 3.25 007", "Number(12.0)@0-4:1 Number(1.0)@5-7:1 Number(3.25)@8-12:1 Number(7.0)@13-16:1"},
      {"1.2.3", "Number(1.2)@0-3:1"},
      {"12abc", "Number(12.0)@0-2:1 Ident(\"abc\")@2-5:1"},
      {"1e5", "Number(1.0)@0-1:1 Ident(\"e5\")@1-3:1"},
      {"-5", "Minus@0-1:1 Number(5.0)@1-2:1"},
      {".5", ""},
      {"10000000000000000 0.00001",
       "Number(1e16)@0-17:1 Number(1e-5)@18-25:1"},
      // Where no rule matches, the stream ends for good.
      {"a ! b", "Ident(\"a\")@0-1:1"},
      {"x\x0b y", "Ident(\"x\")@0-1:1"},
      {"\xc3\xa9t\xc3\xa9", ""},
      {"caf\xc3\xa9 x", "Ident(\"caf\")@0-3:1"},
      {"a \xc2\xa0 b", "Ident(\"a\")@0-1:1"},
  };
  for (const auto& c : cases) EXPECT_EQ(lex_all(c.text), c.tokens) << c.text;
}

TEST(Lexer, StringRuleUnderLongestMatch) {
  // Q is a double quote, B a backslash.
  const std::vector<LexCase> cases = {
      {R"("")", R"(String("")@0-2:1)"},
      {R"("abc" "d")", R"(String("abc")@0-5:1 String("d")@6-9:1)"},
      // Q a B Q b Q: one string a"b.
      {R"("a\"b")", R"(String("a\"b")@0-6:1)"},
      // Q a B Q + Q b Q: the string runs to the third quote, then b, then an
      // unclosed quote that matches nothing.
      {R"("a\" + "b")", R"(String("a\" + ")@0-8:1 Ident("b")@8-9:1)"},
      // No later quote: the quote after the backslash closes the string and
      // the backslash stays.
      {R"("a\")", R"(String("a\\")@0-4:1)"},
      {R"("\")", R"(String("\\")@0-3:1)"},
      // Other backslashes are not translated.
      {R"("a\nb\\c")", R"(String("a\\nb\\\\c")@0-9:1)"},
      {R"("x" "unclosed)", R"(String("x")@0-3:1)"},
      // Bytes, not characters: e-acute is two bytes.
      {"\"\xc3\xa9\"", "String(\"\xc3\xa9\")@0-4:1"},
      {"\"tab\there\"", "String(\"tab\\there\")@0-10:1"},
  };
  for (const auto& c : cases) EXPECT_EQ(lex_all(c.text), c.tokens) << c.text;
}

TEST(Lexer, LineFeedsInsideStringsAreNotCounted) {
  EXPECT_EQ(lex_all("a = \"x\ny\"\nb"), "Ident(\"a\")@0-1:1 Assign@2-3:1 String(\"x\\ny\")@4-9:1 Ident(\"b\")@10-11:2");
  EXPECT_EQ(lex_all("\"1\n2\n3\"\n\n# c\r\nz"), "String(\"1\\n2\\n3\")@0-7:1 Ident(\"z\")@14-15:4");
}

TEST(Lexer, NumeralsBeyondTheRangeAreInfinite) {
  struct NumCase {
    std::string text;
    double value;
  };
  const std::vector<NumCase> cases = {
      {std::string(400, '9'), INFINITY},
      {"1" + std::string(308, '0') + ".5", 1e308},
      {"0." + std::string(400, '0') + "1", 0.0},
      // DBL_MAX written out in full, 309 digits.
      {"17976931348623157" + std::string(292, '0'), 1.7976931348623157e308},
      {"0.1", 0.1},
      {"9007199254740993", 9007199254740992.0},
  };
  for (const auto& c : cases) {
    Lexer lx(c.text);
    auto t = lx.next();
    ASSERT_TRUE(t.has_value()) << c.text;
    ASSERT_EQ(t->first.kind, TokenKind::Number);
    EXPECT_EQ(t->first.number(), c.value) << c.text;
    EXPECT_EQ(t->second.hi, c.text.size());
    EXPECT_FALSE(lx.next().has_value());
  }
}

TEST(Lexer, TokenAndSpanTexts) {
  EXPECT_EQ(span_text(Span{4, 6, 1}), "Span { lo: 4, hi: 6, line: 1 }");
  EXPECT_EQ(token_span_text(Token{TokenKind::Number, 1.0}, Span{4, 5, 1}),
            "(Number(1.0), Span { lo: 4, hi: 5, line: 1 })");
  const std::vector<std::pair<Token, std::string>> cases = {
      {Token{TokenKind::LParen, {}}, "LParen"},
      {Token{TokenKind::ElseIf, {}}, "ElseIf"},
      {Token{TokenKind::Bool, false}, "Bool(false)"},
      {Token{TokenKind::Number, 1.5e-5}, "Number(1.5e-5)"},
      {Token{TokenKind::Number, 0.0001}, "Number(0.0001)"},
      {Token{TokenKind::Number, 1e15}, "Number(1000000000000000.0)"},
      {Token{TokenKind::Number, INFINITY}, "Number(inf)"},
      {Token{TokenKind::Ident, std::string("x")}, "Ident(\"x\")"},
      {Token{TokenKind::String, std::string("a\"b\\c\r\n\x01")}, "String(\"a\\\"b\\\\c\\r\\n\\u{1}\")"},
  };
  for (const auto& [tok, text] : cases) EXPECT_EQ(token_text(tok), text);
}

}  // namespace
}  // namespace tm_query
