#include "tm_query/ast.hpp"

#include "tm_query/debug_text.hpp"

namespace tm_query {
namespace {

// Moves every child pointer of `k` into `work`, leaving `k` without children.
void take_children(ExprKind& k, std::vector<ExprPtr>& work) {
  std::visit(
      [&](auto& n) {
        using T = std::decay_t<decltype(n)>;
        if constexpr (std::is_base_of_v<BinaryExpr, T>) {
          if (n.left) work.push_back(std::move(n.left));
          if (n.right) work.push_back(std::move(n.right));
        } else if constexpr (std::is_same_v<T, Assignment> || std::is_same_v<T, ReturnStmt>) {
          if (n.value) work.push_back(std::move(n.value));
        } else if constexpr (std::is_same_v<T, Call>) {
          if (n.args) work.push_back(std::move(n.args));
        } else if constexpr (std::is_same_v<T, IfChain>) {
          for (auto& b : n.branches) {
            if (b.condition) work.push_back(std::move(b.condition));
            for (auto& s : b.body) work.push_back(std::move(s));
          }
          n.branches.clear();
        } else if constexpr (std::is_same_v<T, ListLit>) {
          for (auto& s : n.items) work.push_back(std::move(s));
          n.items.clear();
        } else if constexpr (std::is_same_v<T, DictLit>) {
          for (auto& [key, s] : n.entries) work.push_back(std::move(s));
          n.entries.clear();
        }
      },
      k);
}

bool has_children(const ExprKind& k) {
  return std::visit(
      [](const auto& n) {
        using T = std::decay_t<decltype(n)>;
        if constexpr (std::is_base_of_v<BinaryExpr, T>) {
          return n.left || n.right;
        } else if constexpr (std::is_same_v<T, Assignment> || std::is_same_v<T, ReturnStmt>) {
          return n.value != nullptr;
        } else if constexpr (std::is_same_v<T, Call>) {
          return n.args != nullptr;
        } else if constexpr (std::is_same_v<T, IfChain>) {
          return !n.branches.empty();
        } else if constexpr (std::is_same_v<T, ListLit>) {
          return !n.items.empty();
        } else if constexpr (std::is_same_v<T, DictLit>) {
          return !n.entries.empty();
        } else {
          return false;
        }
      },
      k);
}

// Frees the subtree below `k` one node at a time: only pointers move.
void destroy_children(ExprKind& k) {
  if (!has_children(k)) return;
  std::vector<ExprPtr> work;
  take_children(k, work);
  while (!work.empty()) {
    ExprPtr e = std::move(work.back());
    work.pop_back();
    take_children(e->kind, work);
  }
}

void append_list(std::string& out, const std::vector<ExprPtr>& items, const char* sep) {
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += sep;
    out += debug_tree(*items[i]);
  }
}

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

}  // namespace

Expr& Expr::operator=(Expr&& other) noexcept {
  if (this != &other) {
    Expr old(std::move(*this));
    kind = std::move(other.kind);
    span = other.span;
  }
  return *this;
}

Expr::~Expr() { destroy_children(kind); }

std::string debug_tree(const Expr& e) {
  std::string out;
  std::visit(
      [&](const auto& n) {
        using T = std::decay_t<decltype(n)>;
        if constexpr (std::is_base_of_v<BinaryExpr, T>) {
          out += binary_name(e.kind);
          out += "(" + debug_tree(*n.left) + ", " + debug_tree(*n.right) + ")";
        } else if constexpr (std::is_same_v<T, Var>) {
          out += "Var(" + n.name + ")";
        } else if constexpr (std::is_same_v<T, Assignment>) {
          out += "Assign(" + n.name + ", " + debug_tree(*n.value) + ")";
        } else if constexpr (std::is_same_v<T, Call>) {
          out += "Call(" + n.name + ", " + debug_tree(*n.args) + ")";
        } else if constexpr (std::is_same_v<T, IfChain>) {
          out += "If[";
          for (std::size_t i = 0; i < n.branches.size(); ++i) {
            if (i) out += "; ";
            out += debug_tree(*n.branches[i].condition) + " {";
            append_list(out, n.branches[i].body, " ");
            out += "}";
          }
          out += "]";
        } else if constexpr (std::is_same_v<T, ReturnStmt>) {
          out += "Return(" + debug_tree(*n.value) + ")";
        } else if constexpr (std::is_same_v<T, BoolLit>) {
          out += n.value ? "Bool(true)" : "Bool(false)";
        } else if constexpr (std::is_same_v<T, NumberLit>) {
          out += "Number(";
          append_number_debug(out, n.value);
          out += ")";
        } else if constexpr (std::is_same_v<T, StringLit>) {
          out += "String(" + debug_quoted(n.value) + ")";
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
            out += debug_quoted(k) + ": " + debug_tree(*v);
          }
          out += "}";
        }
      },
      e.kind);
  return out;
}

}  // namespace tm_query
