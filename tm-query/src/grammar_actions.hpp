// Tree-building steps of the grammar's actions. Private to the library.
#pragma once

#include <string>
#include <vector>

#include "parse_driver.hpp"
#include "tm_query/ast.hpp"

namespace tm_query::grammar {

// The parser's values are owning raw pointers; these take them over.
inline ExprPtr own(Expr* p) { return ExprPtr(p); }
inline std::vector<ExprPtr> own(std::vector<ExprPtr>* p) {
  std::unique_ptr<std::vector<ExprPtr>> holder(p);
  return std::move(*holder);
}
inline std::string take_text(Driver& drv, std::size_t i) { return std::move(drv.texts[i]); }

inline std::vector<ExprPtr>* append_statement(std::vector<ExprPtr>* list, Expr* stmt) {
  ExprPtr s(stmt);
  list->push_back(std::move(s));
  return list;
}

inline void take_program(Driver& drv, std::vector<ExprPtr>* list) { drv.program.statements = own(list); }

inline Span join(const Span& a, const Span& b) { return Span{a.lo, b.hi, a.line}; }

inline ExprPtr one_branch(ExprPtr cond, std::vector<ExprPtr> body, Span s) {
  IfChain c;
  c.branches.reserve(2);
  c.branches.push_back(IfBranch{std::move(cond), std::move(body)});
  return make_expr(std::move(c), s);
}

// The chain `left` followed by the branch of `block`, spanning `s`.
inline ExprPtr add_branches(ExprPtr left, ExprPtr block, Span s) {
  auto& c = std::get<IfChain>(left->kind);
  for (auto& b : std::get<IfChain>(block->kind).branches) c.branches.push_back(std::move(b));
  left->span = s;
  return left;
}

// The else block becomes a last branch whose condition is a true literal
// spanning the whole chain.
inline ExprPtr add_else(ExprPtr left, std::vector<ExprPtr> body, Span s) {
  auto& c = std::get<IfChain>(left->kind);
  c.branches.push_back(IfBranch{make_expr(BoolLit{true}, s), std::move(body)});
  left->span = s;
  return left;
}

inline ExprPtr list_of(ExprPtr item, Span s) {
  ListLit l;
  l.items.reserve(4);  // most lists and argument lists are short: one allocation
  l.items.push_back(std::move(item));
  return make_expr(std::move(l), s);
}

inline ExprPtr list_append(ExprPtr list, ExprPtr item, Span s) {
  std::get<ListLit>(list->kind).items.push_back(std::move(item));
  list->span = s;
  return list;
}

inline ExprPtr dict_of(std::string key, ExprPtr value, Span s) {
  DictLit d;
  d.entries.emplace(std::move(key), std::move(value));
  return make_expr(std::move(d), s);
}

// A key written twice keeps the later value.
inline ExprPtr dict_insert(ExprPtr dict, std::string key, ExprPtr value, Span s) {
  auto& entries = std::get<DictLit>(dict->kind).entries;
  entries.insert_or_assign(std::move(key), std::move(value));
  dict->span = s;
  return dict;
}

}  // namespace tm_query::grammar
