// A backward pass over the program in reverse evaluation order, keeping the
// set of variables whose current value may still be read. A Var read of a
// name outside that set is a last read. Runs on an explicit task stack.
#include "tm_query/last_reads.hpp"

#include <string_view>
#include <unordered_set>
#include <vector>

namespace tm_query {
namespace {

using Names = std::unordered_set<std::string_view>;

struct Task {
  enum Kind { Visit, LiveFromAfter, JoinNext, NextFromLive, EndChain } kind;
  const Expr* node = nullptr;
};

// For one if chain: the live set after the chain and the live set before
// the branch processed last (the one that follows in evaluation order).
struct Chain {
  Names after;
  Names next;
};

}  // namespace

LastReads find_last_reads(const Program& program) {
  LastReads marks;
  Names live{"RETURN"};
  std::vector<Task> tasks;
  std::vector<Chain> chains;
  for (const auto& s : program.statements) tasks.push_back({Task::Visit, s});

  while (!tasks.empty()) {
    const Task t = tasks.back();
    tasks.pop_back();
    switch (t.kind) {
      case Task::LiveFromAfter: live = chains.back().after; continue;
      case Task::JoinNext: live.insert(chains.back().next.begin(), chains.back().next.end()); continue;
      case Task::NextFromLive: chains.back().next = live; continue;
      case Task::EndChain: chains.pop_back(); continue;
      case Task::Visit: break;
    }
    const ExprKind& k = t.node->kind;
    // Children are pushed in evaluation order, so the last one is visited first.
    if (const BinaryExpr* b = as_binary(k)) {
      tasks.push_back({Task::Visit, b->left});
      tasks.push_back({Task::Visit, b->right});
    } else if (auto* v = std::get_if<Var>(&k)) {
      if (!live.contains(v->name)) marks.insert(t.node);
      live.insert(v->name);
    } else if (auto* a = std::get_if<Assignment>(&k)) {
      live.erase(a->name);
      tasks.push_back({Task::Visit, a->value});
    } else if (auto* r = std::get_if<ReturnStmt>(&k)) {
      live.erase("RETURN");
      tasks.push_back({Task::Visit, r->value});
    } else if (auto* c = std::get_if<Call>(&k)) {
      // After its arguments a call reads its callee, and a built-in may read
      // the period.
      live.insert(c->name);
      live.insert("TIMEINTERVAL");
      tasks.push_back({Task::Visit, c->args});
    } else if (auto* l = std::get_if<ListLit>(&k)) {
      for (const auto& item : l->items) tasks.push_back({Task::Visit, item});
    } else if (auto* d = std::get_if<DictLit>(&k)) {
      for (const auto& [key, value] : d->entries) tasks.push_back({Task::Visit, value});
    } else if (auto* ic = std::get_if<IfChain>(&k)) {
      // Branch i: live before its condition = (reads of its body over the
      // live set after the chain) joined with the live set before branch
      // i+1, then the condition's reads. Branches run last to first here.
      chains.push_back({live, live});
      tasks.push_back({Task::EndChain});
      for (const auto& br : ic->branches) {
        tasks.push_back({Task::NextFromLive});
        tasks.push_back({Task::Visit, br.condition});
        tasks.push_back({Task::JoinNext});
        for (const auto& s : br.body) tasks.push_back({Task::Visit, s});
        tasks.push_back({Task::LiveFromAfter});
      }
    }
    // Literals read nothing.
  }
  return marks;
}

}  // namespace tm_query
