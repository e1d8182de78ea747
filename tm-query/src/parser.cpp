/*
 * Connects the lexer to the generated parser and turns the outcome into a Program that owns its
 * nodes or a SyntaxError. During parse(), tmq_lex feeds tokens to the generated code and records
 * each one in the Driver. A refusal is described from that record, so it relies on the rejected
 * token being the last one handed out. The remaining functions put such errors into words.
 */
#include "tm_query/parser.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "grammar.tab.hh"
#include "grammar_actions.hpp"
#include "parse_driver.hpp"
#include "tm_query/debug_text.hpp"

using tm_query::Span;
using tm_query::TokenKind;
using tm_query::grammar::Driver;

// Hands the next token to the generated parser: its kind, its value (texts
// copied into the tree's arena) and its location.
int tmq_lex(TMQ_STYPE* value, TMQ_LTYPE* loc, Driver& drv) {
  auto t = drv.lexer.next();
  // The lexer yields nothing at the end of the text, but also at a character that starts no token
  // or a string that never closes; the parser sees the end of input in each case.
  if (!t) {
    *loc = drv.end_span;
    return TK_YYEOF;
  }
  auto& [tok, span] = *t;
  *loc = span;
  // The end of input is a zero-width span right behind the latest token, so trailing blanks and
  // comments don't move it: for "a;" followed by spaces it is 2 to 2.
  drv.end_span = Span{span.hi, span.hi, span.line};
  drv.last_span = span;
  drv.last_kind = tok.kind;
  switch (tok.kind) {
    case TokenKind::Ident:
    case TokenKind::String:
      // The token's own string dies when this call returns, while the parser's value and last_text
      // keep only a pointer and a size, hence the arena copy.
      value->text = tm_query::grammar::keep_text(drv, tok.text());
      drv.last_text = value->text;
      return tok.kind == TokenKind::Ident ? TK_Ident : TK_String;
    case TokenKind::If: return TK_If;
    case TokenKind::ElseIf: return TK_ElseIf;
    case TokenKind::Else: return TK_Else;
    case TokenKind::Return: return TK_Return;
    case TokenKind::Bool:
      value->boolean = tok.boolean();
      drv.last_boolean = tok.boolean();
      return TK_Bool;
    case TokenKind::Number:
      value->number = tok.number();
      drv.last_number = tok.number();
      return TK_Number;
    case TokenKind::Plus: return TK_Plus;
    case TokenKind::Minus: return TK_Minus;
    case TokenKind::Star: return TK_Star;
    case TokenKind::Slash: return TK_Slash;
    case TokenKind::Percent: return TK_Percent;
    case TokenKind::Equals: return TK_Equals;
    case TokenKind::Assign: return TK_Assign;
    case TokenKind::LParen: return TK_LParen;
    case TokenKind::RParen: return TK_RParen;
    case TokenKind::LBracket: return TK_LBracket;
    case TokenKind::RBracket: return TK_RBracket;
    case TokenKind::LBrace: return TK_LBrace;
    case TokenKind::RBrace: return TK_RBrace;
    case TokenKind::Comma: return TK_Comma;
    case TokenKind::Colon: return TK_Colon;
    case TokenKind::Semi: return TK_Semi;
    case TokenKind::Whitespace:
    case TokenKind::Newline:
    case TokenKind::Comment: break;  // the lexer never hands these out
  }
  *loc = drv.end_span;
  return TK_YYEOF;
}

namespace tm_query {
namespace grammar {

void report_refusal(Driver& drv, const std::vector<TokenKind>& expected, bool eof, bool at_end) {
  std::vector<std::string_view> names;
  names.reserve(expected.size());
  for (TokenKind k : expected) names.push_back(token_kind_name(k));
  // Sorting makes the message independent of the order in which the kinds arrive.
  std::sort(names.begin(), names.end());
  SyntaxError err;
  err.message = expected_message(names, eof);
  // At the end of input the last token was already accepted, so found stays empty instead of
  // naming it.
  if (!at_end) {
    // The lookahead is the last token handed out.
    Token found{drv.last_kind, {}};
    switch (drv.last_kind) {
      case TokenKind::Ident:
      case TokenKind::String: found.payload = std::string(drv.last_text.view()); break;
      case TokenKind::Bool: found.payload = drv.last_boolean; break;
      case TokenKind::Number: found.payload = drv.last_number; break;
      default: break;
    }
    err.found.emplace(std::move(found), drv.last_span);
  }
  drv.error = std::move(err);
}

void report_failure(Driver& drv, const char* msg) {
  // Only "memory exhausted" can come here; keep the first report.
  if (!drv.error) drv.error = SyntaxError{std::nullopt, msg};
}

}  // namespace grammar

// Two items read "expected `x` or `y`"; three read "expected `x`, `y`, or `z`". The end of file
// counts as an item and comes last.
std::string expected_message(const std::vector<std::string_view>& names, bool eof) {
  std::vector<std::string> items;
  items.reserve(names.size() + 1);
  for (auto n : names) items.push_back(fmt::format("`{}`", n));
  if (eof) items.emplace_back("end of file");
  std::string out = "expected ";
  if (items.size() == 2) return out + items[0] + " or " + items[1];
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ", ";
    if (i > 0 && i + 1 == items.size()) out += "or ";
    out += items[i];
  }
  return out;
}

std::expected<Program, SyntaxError> parse(Lexer& lexer) {
  grammar::Driver drv(lexer);
  const int rc = grammar::parse_tokens(drv);
  if (rc != 0 || drv.error) {
    // Guarantees that the dereference below has a value even if the parser failed without a
    // report.
    if (!drv.error) drv.error = SyntaxError{std::nullopt, "parse failed"};
    return std::unexpected(std::move(*drv.error));
  }
  // The statements point into the arena, so both must leave together; on the error path the arena
  // is freed with drv.
  drv.program.arena = std::move(drv.arena);
  return std::move(drv.program);
}

std::string syntax_error_text(const SyntaxError& e) {
  std::string out = "(";
  if (e.found) {
    out += "Some(" + token_span_text(e.found->first, e.found->second) + ")";
  } else {
    out += "None";
  }
  out += ", ";
  append_debug_quoted(out, e.message);
  out += ")";
  return out;
}

}  // namespace tm_query
