#include "tm_query/parser.hpp"

#include <algorithm>

#include "grammar.tab.hh"
#include "parse_driver.hpp"
#include "tm_query/debug_text.hpp"

namespace tm_query {
namespace grammar {

Parser::symbol_type yylex(Driver& drv) {
  auto t = drv.lexer.next();
  if (!t) return Parser::make_YYEOF(drv.end_span);
  auto& [tok, span] = *t;
  drv.end_span = Span{span.hi, span.hi, span.line};
  switch (tok.kind) {
    case TokenKind::Ident: return Parser::make_Ident(std::move(std::get<std::string>(tok.payload)), span);
    case TokenKind::If: return Parser::make_If(span);
    case TokenKind::ElseIf: return Parser::make_ElseIf(span);
    case TokenKind::Else: return Parser::make_Else(span);
    case TokenKind::Return: return Parser::make_Return(span);
    case TokenKind::Bool: return Parser::make_Bool(tok.boolean(), span);
    case TokenKind::Number: return Parser::make_Number(tok.number(), span);
    case TokenKind::String: return Parser::make_String(std::move(std::get<std::string>(tok.payload)), span);
    case TokenKind::Plus: return Parser::make_Plus(span);
    case TokenKind::Minus: return Parser::make_Minus(span);
    case TokenKind::Star: return Parser::make_Star(span);
    case TokenKind::Slash: return Parser::make_Slash(span);
    case TokenKind::Percent: return Parser::make_Percent(span);
    case TokenKind::Equals: return Parser::make_Equals(span);
    case TokenKind::Assign: return Parser::make_Assign(span);
    case TokenKind::LParen: return Parser::make_LParen(span);
    case TokenKind::RParen: return Parser::make_RParen(span);
    case TokenKind::LBracket: return Parser::make_LBracket(span);
    case TokenKind::RBracket: return Parser::make_RBracket(span);
    case TokenKind::LBrace: return Parser::make_LBrace(span);
    case TokenKind::RBrace: return Parser::make_RBrace(span);
    case TokenKind::Comma: return Parser::make_Comma(span);
    case TokenKind::Colon: return Parser::make_Colon(span);
    case TokenKind::Semi: return Parser::make_Semi(span);
    case TokenKind::Whitespace:
    case TokenKind::Newline:
    case TokenKind::Comment: break;  // the lexer never hands these out
  }
  return Parser::make_YYEOF(drv.end_span);
}

namespace {

using Kind = Parser::symbol_kind_type;
using SK = Parser::symbol_kind;

// The token kind of a grammar terminal; nullopt for the end of input.
std::optional<TokenKind> token_kind_of(Kind k) {
  switch (k) {
    case SK::S_Ident: return TokenKind::Ident;
    case SK::S_If: return TokenKind::If;
    case SK::S_ElseIf: return TokenKind::ElseIf;
    case SK::S_Else: return TokenKind::Else;
    case SK::S_Return: return TokenKind::Return;
    case SK::S_Bool: return TokenKind::Bool;
    case SK::S_Number: return TokenKind::Number;
    case SK::S_String: return TokenKind::String;
    case SK::S_Plus: return TokenKind::Plus;
    case SK::S_Minus: return TokenKind::Minus;
    case SK::S_Star: return TokenKind::Star;
    case SK::S_Slash: return TokenKind::Slash;
    case SK::S_Percent: return TokenKind::Percent;
    case SK::S_Equals: return TokenKind::Equals;
    case SK::S_Assign: return TokenKind::Assign;
    case SK::S_LParen: return TokenKind::LParen;
    case SK::S_RParen: return TokenKind::RParen;
    case SK::S_LBracket: return TokenKind::LBracket;
    case SK::S_RBracket: return TokenKind::RBracket;
    case SK::S_LBrace: return TokenKind::LBrace;
    case SK::S_RBrace: return TokenKind::RBrace;
    case SK::S_Comma: return TokenKind::Comma;
    case SK::S_Colon: return TokenKind::Colon;
    case SK::S_Semi: return TokenKind::Semi;
    default: return std::nullopt;
  }
}

// The token the parser stopped at, rebuilt from the lookahead symbol.
Token found_token(const Parser::symbol_type& la, TokenKind kind) {
  Token t{kind, {}};
  switch (kind) {
    case TokenKind::Ident:
    case TokenKind::String: t.payload = la.value.as<std::string>(); break;
    case TokenKind::Bool: t.payload = la.value.as<bool>(); break;
    case TokenKind::Number: t.payload = la.value.as<double>(); break;
    default: break;
  }
  return t;
}

}  // namespace

void Parser::report_syntax_error(const context& ctx) const {
  Kind expected[YYNTOKENS];
  const int n = ctx.expected_tokens(expected, YYNTOKENS);
  std::vector<std::string_view> names;
  bool eof = false;
  for (int i = 0; i < n; ++i) {
    if (auto k = token_kind_of(expected[i])) {
      names.push_back(token_kind_name(*k));
    } else if (expected[i] == SK::S_YYEOF) {
      eof = true;
    }
  }
  std::sort(names.begin(), names.end());
  SyntaxError err;
  err.message = expected_message(names, eof);
  if (auto k = token_kind_of(ctx.token())) err.found.emplace(found_token(ctx.lookahead(), *k), ctx.location());
  drv.error = std::move(err);
}

void Parser::error(const location_type&, const std::string& msg) {
  // Only reached for failures other than a refused token, which the
  // grammar's actions never raise; keep the first report.
  if (!drv.error) drv.error = SyntaxError{std::nullopt, msg};
}

}  // namespace grammar

std::string expected_message(const std::vector<std::string_view>& names, bool eof) {
  std::vector<std::string> items;
  items.reserve(names.size() + 1);
  for (auto n : names) items.push_back("`" + std::string(n) + "`");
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
  grammar::Driver drv{lexer, {}, std::nullopt, Span{0, 0, 1}};
  grammar::Parser parser(drv);
  const int rc = parser.parse();
  if (rc != 0 || drv.error) {
    if (!drv.error) drv.error = SyntaxError{std::nullopt, "parse failed"};
    return std::unexpected(std::move(*drv.error));
  }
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
