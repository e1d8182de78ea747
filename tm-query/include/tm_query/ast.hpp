// The syntax tree of a query program. Every node, child list and text of a
// tree lives in the arena of its Program and goes with it in one release:
// no node destructor runs, so trees nested any depth (a chain of 100,000
// `+`) are freed without recursion and without a walk, and building one
// costs a pointer bump per node instead of a heap allocation. Child
// pointers are never null in a parsed tree; nothing is shared. A tree may
// be read from several threads; it is meant to be consumed by one run.
#pragma once

#include <memory>
#include <memory_resource>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "tm_query/node_arena.hpp"
#include "tm_query/token.hpp"

namespace tm_query {

struct Expr;
// A child node, owned by the arena of the tree it belongs to.
using ExprPtr = Expr*;
// Lists of child nodes; their storage is in the tree's arena too.
using ExprList = std::pmr::vector<ExprPtr>;

struct BinaryExpr {
  ExprPtr left = nullptr;
  ExprPtr right = nullptr;
};
struct Add : BinaryExpr {};
struct Sub : BinaryExpr {};
struct Mul : BinaryExpr {};
struct Div : BinaryExpr {};
struct Mod : BinaryExpr {};
struct Equal : BinaryExpr {};

// Names and texts view characters kept in the tree's arena.
struct Var {
  std::string_view name;
};
struct Assignment {
  std::string_view name;
  ExprPtr value = nullptr;
};
// `args` always holds a ListLit (empty for `name()`).
struct Call {
  std::string_view name;
  ExprPtr args = nullptr;
};
struct IfBranch {
  ExprPtr condition = nullptr;
  ExprList body;
};
// One branch for `if`, one per `elif`, and a last one with a true BoolLit
// condition for `else`.
struct IfChain {
  std::pmr::vector<IfBranch> branches;
};
struct ReturnStmt {
  ExprPtr value = nullptr;
};
struct BoolLit {
  bool value = false;
};
struct NumberLit {
  double value = 0;
};
struct StringLit {
  std::string_view value;
};
struct ListLit {
  ExprList items;
};
// Entries sorted by key (bytewise), each key once (the value written last
// wins). Evaluation order of the entries is unspecified; callers must not
// rely on it.
struct DictLit {
  using Entries = std::pmr::vector<std::pair<std::string_view, ExprPtr>>;
  Entries entries;
};

// The kinds in this order.
using ExprKind = std::variant<Add, Sub, Mul, Div, Mod, Equal, Var, Assignment, Call, IfChain, ReturnStmt, BoolLit,
                              NumberLit, StringLit, ListLit, DictLit>;

struct Expr {
  ExprKind kind;
  Span span;
};

// The operands of an arithmetic or `==` node; null for every other kind.
const BinaryExpr* as_binary(const ExprKind& k);
BinaryExpr* as_binary(ExprKind& k);

struct Program {
  // Holds every node, list and text of the tree; null for an empty Program.
  // Moving a Program keeps node addresses.
  std::unique_ptr<NodeArena> arena;
  std::vector<ExprPtr> statements;
};

// A compact text of a tree for tests and logs: `Add(Number(1), Var(a))`,
// `List[...]`, `Dict{"k": ...}` (keys in order), `If[cond {stmts}; ...]`,
// `Assign(x, ...)`, `Return(...)`, `Call(f, [...])`, `Bool(true)`,
// `String("x")`; numbers as tokens show them. Recursive: for shallow trees.
std::string debug_tree(const Expr& e);

}  // namespace tm_query
