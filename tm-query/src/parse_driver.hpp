// What the generated parser shares with parse(): the token source, the texts
// of Ident and String tokens, and the outcome. Private to the library.
#pragma once

#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "tm_query/ast.hpp"
#include "tm_query/lexer.hpp"
#include "tm_query/parser.hpp"

namespace tm_query::grammar {

struct Driver {
  explicit Driver(Lexer& lx) : lexer(lx) {}

  Lexer& lexer;
  Program program;
  std::optional<SyntaxError> error;
  // Texts of Ident and String tokens; the parser's values hold indexes. A
  // deque grows in small blocks and never moves its texts.
  std::deque<std::string> texts;
  // The last token handed to the parser: the one it stops at on a refusal.
  Token last;
  Span last_span;
  Span end_span;  // where the end of input stands
};

// Builds the refusal from the token kinds the state accepts, whether it
// accepts the end of input, and where the parser stands
// kind of the lookahead (`at_end`: the end of input).
void report_refusal(Driver& drv, const std::vector<TokenKind>& expected, bool eof, bool at_end);
// Any other failure of the generated parser (none is expected).
void report_failure(Driver& drv, const char* msg);

}  // namespace tm_query::grammar
