// What the generated parser shares with parse(): the token source and the
// outcome. Private to the library.
#pragma once

#include <optional>

#include "tm_query/ast.hpp"
#include "tm_query/lexer.hpp"
#include "tm_query/parser.hpp"

namespace tm_query::grammar {

struct Driver {
  Lexer& lexer;
  Program program;
  std::optional<SyntaxError> error;
  Span end_span;  // where the end of input stands, for its location
};

}  // namespace tm_query::grammar
