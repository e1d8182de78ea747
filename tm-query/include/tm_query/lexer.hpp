// The scanner of query texts: longest match over the token rules, earliest
// rule on a tie. It has no error of its own: at a character that starts no
// token (or an unclosed string) the stream ends for good. Not thread-safe;
// one lexer belongs to one parse.
#pragma once

#include <optional>
#include <string_view>
#include <utility>

#include "tm_query/token.hpp"

namespace tm_query {

class Lexer {
 public:
  // The text must outlive the lexer. Offsets count bytes from its start.
  explicit Lexer(std::string_view text) : text_(text) {}

  // The next token with its span, skipping whitespace, comments and line
  // feeds (each LF outside a string counts one line); nullopt at the end.
  std::optional<std::pair<Token, Span>> next();

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
  std::size_t line_ = 1;
  bool done_ = false;
};

}  // namespace tm_query
