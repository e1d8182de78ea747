// Tree-building steps of the grammar's actions. Every node and list goes
// into the driver's arena. Private to the library.
#pragma once

#include <algorithm>
#include <cstring>
#include <new>
#include <string_view>
#include <utility>

#include "parse_driver.hpp"
#include "tm_query/ast.hpp"

namespace tm_query::grammar {

// A node of kind T built in place in the arena.
template <class T>
Expr* node(Driver& drv, T&& kind, Span s) {
  return ::new (drv.arena->take(sizeof(Expr), alignof(Expr))) Expr{std::forward<T>(kind), s};
}

// A copy of `s` in the arena: the tree may outlive the query text.
inline Text keep_text(Driver& drv, std::string_view s) {
  if (s.empty()) return Text{"", 0};
  char* p = static_cast<char*>(drv.arena->take(s.size(), 1));
  std::memcpy(p, s.data(), s.size());
  return Text{p, s.size()};
}

inline ExprList* empty_list(Driver& drv) {
  ExprList* l = drv.mem.new_object<ExprList>();
  l->reserve(4);
  return l;
}

inline ExprList* append_statement(ExprList* list, Expr* stmt) {
  list->push_back(stmt);
  return list;
}

inline void take_program(Driver& drv, ExprList* list) {
  drv.program.statements.assign(list->begin(), list->end());
}

inline Span join(const Span& a, const Span& b) { return Span{a.lo, b.hi, a.line}; }

inline Expr* one_branch(Driver& drv, Expr* cond, ExprList* body, Span s) {
  IfChain c{std::pmr::vector<IfBranch>(drv.mem)};
  c.branches.reserve(2);
  c.branches.push_back(IfBranch{cond, std::move(*body)});
  return node(drv, std::move(c), s);
}

// The chain `left` followed by the branch of `block`, spanning `s`.
inline Expr* add_branches(Expr* left, Expr* block, Span s) {
  auto& c = std::get<IfChain>(left->kind);
  for (auto& b : std::get<IfChain>(block->kind).branches) c.branches.push_back(std::move(b));
  left->span = s;
  return left;
}

// The else block becomes a last branch whose condition is a true literal
// spanning the whole chain.
inline Expr* add_else(Driver& drv, Expr* left, ExprList* body, Span s) {
  auto& c = std::get<IfChain>(left->kind);
  c.branches.push_back(IfBranch{node(drv, BoolLit{true}, s), std::move(*body)});
  left->span = s;
  return left;
}

inline Expr* list_of(Driver& drv, Expr* item, Span s) {
  ListLit l{ExprList(drv.mem)};
  l.items.reserve(4);  // most lists and argument lists are short: one block
  l.items.push_back(item);
  return node(drv, std::move(l), s);
}

inline Expr* empty_list_lit(Driver& drv, Span s) { return node(drv, ListLit{ExprList(drv.mem)}, s); }

inline Expr* list_append(Expr* list, Expr* item, Span s) {
  std::get<ListLit>(list->kind).items.push_back(item);
  list->span = s;
  return list;
}

// Entries are gathered in the order written and put in key order when the
// dictionary closes (finish_dict).
inline Expr* dict_of(Driver& drv, Text key, Expr* value, Span s) {
  DictLit d{DictLit::Entries(drv.mem)};
  d.entries.reserve(4);
  d.entries.emplace_back(key.view(), value);
  return node(drv, std::move(d), s);
}

inline Expr* dict_insert(Expr* dict, Text key, Expr* value, Span s) {
  std::get<DictLit>(dict->kind).entries.emplace_back(key.view(), value);
  dict->span = s;
  return dict;
}

// Sorts the entries by key; a key written twice keeps the later value.
inline Expr* finish_dict(Expr* dict) {
  auto& e = std::get<DictLit>(dict->kind).entries;
  const auto by_key = [](const auto& a, const auto& b) { return a.first < b.first; };
  if (!std::is_sorted(e.begin(), e.end(), by_key)) std::stable_sort(e.begin(), e.end(), by_key);
  // Of each run of equal keys keep the last (written latest).
  std::size_t out = 0;
  for (std::size_t i = 0; i < e.size(); ++i) {
    if (i + 1 < e.size() && e[i + 1].first == e[i].first) continue;
    e[out++] = e[i];
  }
  e.resize(out);
  return dict;
}

inline Expr* empty_dict(Driver& drv, Span s) { return node(drv, DictLit{DictLit::Entries(drv.mem)}, s); }

}  // namespace tm_query::grammar
