/*
 * Writes a syntax tree out as one line of text and gives access to the operand pair of a binary
 * node. debug_tree hands an empty string to append_tree, which visits the node's kind, appends its
 * text and calls itself for the children, so the C++ stack grows with the depth of the tree. The
 * string being appended to is the only state the helpers share. Both binary_name and as_binary
 * depend on the position of the six operator kinds at the front of ExprKind.
 */
#include "tm_query/ast.hpp"

#include <utility>

#include "tm_query/debug_text.hpp"

namespace tm_query {
namespace {

void append_tree(std::string& out, const Expr& e);

// The separator goes only between items, so an empty list adds nothing. Items are dereferenced
// unchecked, relying on child pointers never being null.
void append_list(std::string& out, const ExprList& items, const char* sep) {
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += sep;
    append_tree(out, *items[i]);
  }
}

// The caller must pass a binary node: Equal (index 5) falls under the default, and so would any
// non-operator kind.
const char* binary_name(const ExprKind& k) {
  switch (k.index()) {
    case 0: return "Add";
    case 1: return "Sub";
    case 2: return "Mul";
    case 3: return "Div";
    case 4: return "Mod";
    default: return "Equal";
  }
}

void append_tree(std::string& out, const Expr& e) {
  std::visit(
      [&](const auto& n) {
        using T = std::decay_t<decltype(n)>;
        // Covers all six operators through their common base; the name comes from the variant
        // index, so `1 + a` gives `Add(Number(1), Var(a))`.
        if constexpr (std::is_base_of_v<BinaryExpr, T>) {
          out += binary_name(e.kind);
          out += "(";
          append_tree(out, *n.left);
          out += ", ";
          append_tree(out, *n.right);
          out += ")";
        } else if constexpr (std::is_same_v<T, Var>) {
          out += "Var(";
          out += n.name;
          out += ")";
        } else if constexpr (std::is_same_v<T, Assignment>) {
          out += "Assign(";
          out += n.name;
          out += ", ";
          append_tree(out, *n.value);
          out += ")";
        } else if constexpr (std::is_same_v<T, Call>) {
          out += "Call(";
          out += n.name;
          out += ", ";
          // The arguments are a ListLit, so `f(1)` reads `Call(f, List[Number(1)])`.
          append_tree(out, *n.args);
          out += ")";
        } else if constexpr (std::is_same_v<T, IfChain>) {
          out += "If[";
          for (std::size_t i = 0; i < n.branches.size(); ++i) {
            if (i) out += "; ";
            append_tree(out, *n.branches[i].condition);
            out += " {";
            append_list(out, n.branches[i].body, " ");
            out += "}";
          }
          out += "]";
        } else if constexpr (std::is_same_v<T, ReturnStmt>) {
          out += "Return(";
          append_tree(out, *n.value);
          out += ")";
        } else if constexpr (std::is_same_v<T, BoolLit>) {
          out += n.value ? "Bool(true)" : "Bool(false)";
        } else if constexpr (std::is_same_v<T, NumberLit>) {
          out += "Number(";
          append_number_debug(out, n.value);
          out += ")";
        } else if constexpr (std::is_same_v<T, StringLit>) {
          out += "String(";
          append_debug_quoted(out, n.value);
          out += ")";
        } else if constexpr (std::is_same_v<T, ListLit>) {
          out += "List[";
          append_list(out, n.items, ", ");
          out += "]";
        } else if constexpr (std::is_same_v<T, DictLit>) {
          out += "Dict{";
          bool first = true;
          for (const auto& [k, v] : n.entries) {
            if (!first) out += ", ";
            first = false;
            append_debug_quoted(out, k);
            out += ": ";
            append_tree(out, *v);
          }
          out += "}";
        }
      },
      e.kind);
}

}  // namespace

std::string debug_tree(const Expr& e) {
  std::string out;
  append_tree(out, e);
  return out;
}

// The result points into `k` and dangles once the variant is destroyed or given another kind. The
// indices must follow any reordering of ExprKind.
const BinaryExpr* as_binary(const ExprKind& k) {
  switch (k.index()) {
    case 0: return &std::get<0>(k);
    case 1: return &std::get<1>(k);
    case 2: return &std::get<2>(k);
    case 3: return &std::get<3>(k);
    case 4: return &std::get<4>(k);
    case 5: return &std::get<5>(k);
    default: return nullptr;
  }
}

// as_const selects the const overload; without it this function would call itself forever. The
// cast is valid because `k` arrived as non-const.
BinaryExpr* as_binary(ExprKind& k) { return const_cast<BinaryExpr*>(as_binary(std::as_const(k))); }

}  // namespace tm_query
