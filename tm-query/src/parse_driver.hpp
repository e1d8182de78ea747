// What the generated parser shares with parse(): the token source, the
// tree's arena, and the outcome. Private to the library.
#pragma once

#include <cstddef>
#include <memory>
#include <memory_resource>
#include <optional>
#include <string_view>
#include <vector>

#include "tm_query/ast.hpp"
#include "tm_query/lexer.hpp"
#include "tm_query/parser.hpp"

namespace tm_query::grammar {

// A text in the arena as the parser's value stacks carry it (they are a
// plain union, so no string_view with its constructor).
struct Text {
  const char* data;
  std::size_t size;
  std::string_view view() const { return {data, size}; }
};

struct Driver {
  explicit Driver(Lexer& lx) : lexer(lx), arena(std::make_unique<NodeArena>()), mem(arena.get()) {}

  Lexer& lexer;
  // Owns every node built so far; handed to the Program on success and
  // freed with the driver on a refusal.
  std::unique_ptr<NodeArena> arena;
  std::pmr::polymorphic_allocator<> mem;
  Program program;
  std::optional<SyntaxError> error;
  // The last token handed to the parser: the one it stops at on a refusal.
  TokenKind last_kind = TokenKind::Semi;
  Text last_text{nullptr, 0};  // Ident and String
  double last_number = 0;
  bool last_boolean = false;
  Span last_span;
  Span end_span;  // where the end of input stands
};

// Builds the refusal from the token kinds the state accepts, whether it
// accepts the end of input, and whether the lookahead is the end of input.
void report_refusal(Driver& drv, const std::vector<TokenKind>& expected, bool eof, bool at_end);
// Any other failure of the generated parser (none is expected).
void report_failure(Driver& drv, const char* msg);

}  // namespace tm_query::grammar
