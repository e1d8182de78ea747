// The parser of query texts: an LALR(1) automaton without default
// reductions, so a refusal names exactly the token kinds the state accepts.
// Parsing runs on explicit stacks; nesting depth is limited only by memory.
// A pure function of its input: safe on any thread, one lexer per call.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tm_query/ast.hpp"
#include "tm_query/lexer.hpp"

namespace tm_query {

struct SyntaxError {
  // The token that could not continue the text; nullopt at the end of input.
  std::optional<std::pair<Token, Span>> found;
  // "expected `A`", "expected `A` or `B`", "expected `A`, `B`, or end of file".
  std::string message;
};

// Pulls tokens from `lexer` until the program is complete or the first token
// that cannot continue it. There is no error recovery.
std::expected<Program, SyntaxError> parse(Lexer& lexer);

// The error as the query entry reports it:
// "(Some((RBrace, Span { lo: 6, hi: 7, line: 1 })), \"expected `Semi`\")",
// or "(None, \"…\")" at the end of input; the message quoted and escaped.
std::string syntax_error_text(const SyntaxError& e);

// "expected " and the names, each in backquotes, in the given order, with
// "end of file" last when `eof`: one alone, two joined by " or ", three or
// more separated by ", " with "or " after the last comma.
std::string expected_message(const std::vector<std::string_view>& names, bool eof);

}  // namespace tm_query
