// The syntax tree of a query program. Nodes own their children (always
// through ExprPtr, never null in a parsed tree); nothing is shared. Destroying a tree uses a work list, so trees nested any depth (a
// chain of 100,000 `+`) are freed without deep recursion. A tree may be
// read from several threads; it is meant to be consumed by one run.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "tm_query/token.hpp"

namespace tm_query {

struct Expr;
using ExprPtr = std::unique_ptr<Expr>;

struct BinaryExpr {
  ExprPtr left;
  ExprPtr right;
};
struct Add : BinaryExpr {};
struct Sub : BinaryExpr {};
struct Mul : BinaryExpr {};
struct Div : BinaryExpr {};
struct Mod : BinaryExpr {};
struct Equal : BinaryExpr {};

struct Var {
  std::string name;
};
struct Assignment {
  std::string name;
  ExprPtr value;
};
// `args` always holds a ListLit (empty for `name()`).
struct Call {
  std::string name;
  ExprPtr args;
};
struct IfBranch {
  ExprPtr condition;
  std::vector<ExprPtr> body;
};
// One branch for `if`, one per `elif`, and a last one with a true BoolLit
// condition for `else`.
struct IfChain {
  std::vector<IfBranch> branches;
};
struct ReturnStmt {
  ExprPtr value;
};
struct BoolLit {
  bool value = false;
};
struct NumberLit {
  double value = 0;
};
struct StringLit {
  std::string value;
};
struct ListLit {
  std::vector<ExprPtr> items;
};
// Keys are unique (the value written last wins). Evaluation order of the
// entries is unspecified; callers must not rely on it.
struct DictLit {
  std::map<std::string, ExprPtr, std::less<>> entries;
};

// The kinds in this order.
using ExprKind = std::variant<Add, Sub, Mul, Div, Mod, Equal, Var, Assignment, Call, IfChain, ReturnStmt, BoolLit,
                              NumberLit, StringLit, ListLit, DictLit>;

struct Expr {
  ExprKind kind;
  Span span;

  Expr(ExprKind k, Span s) : kind(std::move(k)), span(s) {}
  Expr(Expr&&) noexcept = default;
  Expr& operator=(Expr&& other) noexcept;
  ~Expr();
};

inline ExprPtr make_expr(ExprKind k, Span s) { return std::make_unique<Expr>(std::move(k), s); }

struct Program {
  std::vector<ExprPtr> statements;
};

// A compact text of a tree for tests and logs: `Add(Number(1), Var(a))`,
// `List[...]`, `Dict{"k": ...}` (keys in order), `If[cond {stmts}; ...]`,
// `Assign(x, ...)`, `Return(...)`, `Call(f, [...])`, `Bool(true)`,
// `String("x")`; numbers as tokens show them. Recursive: for shallow trees.
std::string debug_tree(const Expr& e);

}  // namespace tm_query
