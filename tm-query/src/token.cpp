/*
 * Writes tokens and their source spans as text. A token becomes its kind name, followed by its
 * payload in parentheses when it carries one, and a span becomes its three numbers; the pair form
 * joins both results. The functions share no state and depend only on their arguments, so the
 * order of calls does not matter.
 */
#include "tm_query/token.hpp"

#include <fmt/format.h>

#include "tm_models/number_text.hpp"
#include "tm_query/debug_text.hpp"

namespace tm_query {

// The views point at string literals, so they stay valid for the whole run.
std::string_view token_kind_name(TokenKind kind) {
  switch (kind) {
    case TokenKind::Ident: return "Ident";
    case TokenKind::If: return "If";
    case TokenKind::ElseIf: return "ElseIf";
    case TokenKind::Else: return "Else";
    case TokenKind::Return: return "Return";
    case TokenKind::Bool: return "Bool";
    case TokenKind::Number: return "Number";
    case TokenKind::String: return "String";
    case TokenKind::Plus: return "Plus";
    case TokenKind::Minus: return "Minus";
    case TokenKind::Star: return "Star";
    case TokenKind::Slash: return "Slash";
    case TokenKind::Percent: return "Percent";
    case TokenKind::Equals: return "Equals";
    case TokenKind::Assign: return "Assign";
    case TokenKind::LParen: return "LParen";
    case TokenKind::RParen: return "RParen";
    case TokenKind::LBracket: return "LBracket";
    case TokenKind::RBracket: return "RBracket";
    case TokenKind::LBrace: return "LBrace";
    case TokenKind::RBrace: return "RBrace";
    case TokenKind::Comma: return "Comma";
    case TokenKind::Colon: return "Colon";
    case TokenKind::Semi: return "Semi";
    case TokenKind::Whitespace: return "Whitespace";
    case TokenKind::Newline: return "Newline";
    case TokenKind::Comment: return "Comment";
  }
  // Reached only by a value that has no case above.
  return "Semi";
}

std::string token_text(const Token& t) {
  std::string out(token_kind_name(t.kind));
  if (std::holds_alternative<std::monostate>(t.payload)) return out;
  out.push_back('(');
  // The payload's type picks the form, not the kind: the string a"b on a String token gives
  // String("a\"b").
  if (auto* s = std::get_if<std::string>(&t.payload)) {
    append_debug_quoted(out, *s);
  } else if (auto* b = std::get_if<bool>(&t.payload)) {
    out += *b ? "true" : "false";
  } else {
    // Only double is left here; std::get would throw on another alternative.
    append_number_debug(out, std::get<double>(t.payload));
  }
  out.push_back(')');
  return out;
}

std::string span_text(const Span& s) {
  std::string out = "Span { lo: ";
  tm_models::append_u64(out, s.lo);
  out += ", hi: ";
  tm_models::append_u64(out, s.hi);
  out += ", line: ";
  tm_models::append_u64(out, s.line);
  out += " }";
  return out;
}

std::string token_span_text(const Token& t, const Span& s) {
  return fmt::format("({}, {})", token_text(t), span_text(s));
}

}  // namespace tm_query
