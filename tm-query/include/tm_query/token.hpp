// Tokens of the query language and where they stand in the text. Plain
// values; the text functions are pure and safe on any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <variant>

namespace tm_query {

// In this order. Whitespace, Newline and Comment are consumed by the lexer
// and never handed out.
enum class TokenKind {
  Ident,
  If,
  ElseIf,
  Else,
  Return,
  Bool,
  Number,
  String,
  Plus,
  Minus,
  Star,
  Slash,
  Percent,
  Equals,
  Assign,
  LParen,
  RParen,
  LBracket,
  RBracket,
  LBrace,
  RBrace,
  Comma,
  Colon,
  Semi,
  Whitespace,
  Newline,
  Comment,
};

// The kind's name as error messages show it: "Ident", "ElseIf", "LBrace".
std::string_view token_kind_name(TokenKind kind);

// Byte offsets into the whole query text: [lo, hi), read on line `line` (1-based).
struct Span {
  std::size_t lo = 0;
  std::size_t hi = 0;
  std::size_t line = 1;
  friend bool operator==(const Span&, const Span&) = default;
};

struct Token {
  TokenKind kind = TokenKind::Semi;
  // Ident and String: the text; Bool: the boolean; Number: the value.
  std::variant<std::monostate, std::string, bool, double> payload;

  const std::string& text() const { return std::get<std::string>(payload); }
  bool boolean() const { return std::get<bool>(payload); }
  double number() const { return std::get<double>(payload); }
  friend bool operator==(const Token&, const Token&) = default;
};

// "If", "Ident(\"x\")", "Bool(true)", "Number(1.0)", "String(\"a\\\"b\")".
std::string token_text(const Token& t);
// "Span { lo: 4, hi: 6, line: 1 }".
std::string span_text(const Span& s);
// "(Number(1.0), Span { lo: 4, hi: 5, line: 1 })".
std::string token_span_text(const Token& t, const Span& s);

}  // namespace tm_query
