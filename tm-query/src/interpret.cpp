// The evaluator: one frame per node under evaluation and one stack of
// finished values, so the depth of the tree costs heap, not C++ stack.
// Every frame that completes leaves exactly one value on the value stack;
// the first failure ends the evaluation at once.
#include "tm_query/interpret.hpp"

#include <cmath>

#include <fmt/format.h>
#include <string>
#include <vector>

namespace tm_query {
namespace {

QueryError invalid_type(std::string m) { return QueryError::make(QueryErrorKind::InvalidType, std::move(m)); }

// Marks a footprint that has not been worked out yet.
constexpr std::size_t kUnknownSize = static_cast<std::size_t>(-1);

// Once either side is over the limit the result is pinned just above it, so long sums cannot
// overflow. With a limit of 100, 60 and 70 give 130, and adding 5 to that gives 101, which still
// reads as too large.
std::size_t add_sizes(std::size_t a, std::size_t b) { return a > kMaxValueBytes || b > kMaxValueBytes ? kMaxValueBytes + 1 : a + b; }

QueryError too_large() {
  return invalid_type(fmt::format("Value too large: it would take more than {} bytes", kMaxValueBytes));
}

// `op` is the position of the node's kind in ExprKind. The operands come by value, so their
// storage can be reused for the result.
QueryResult apply_binary(std::size_t op, DataType l, DataType r) {
  const bool ln = l.is<double>(), rn = r.is<double>();
  switch (op) {
    case 0:  // Add
      if (ln) {
        if (!rn) return std::unexpected(invalid_type("Cannot use + on something that is not a number with a number!"));
        return DataType(l.as_number() + r.as_number());
      }
      if (l.is<std::string>()) {
        if (!r.is<std::string>())
          return std::unexpected(invalid_type("Cannot use + on something that is not a string with a string!"));
        // The left operand's buffer is moved and extended, so a chain such as a + b + c does not
        // copy the growing text at each step.
        std::string s = std::get<std::string>(std::move(l.value));
        s += r.as_string();
        return DataType(std::move(s));
      }
      if (l.is<DataType::List>()) {
        if (!r.is<DataType::List>())
          return std::unexpected(invalid_type("Cannot use + on something that is not a list with a list!"));
        DataType::List out = std::get<DataType::List>(std::move(l.value));
        auto& tail = r.as_list();
        out.reserve(out.size() + tail.size());
        for (auto& item : tail) out.push_back(std::move(item));
        return DataType(std::move(out));
      }
      return std::unexpected(invalid_type("Cannot use + on something that is not a number, list or string!"));
    case 1:  // Sub
      if (!ln || !rn) return std::unexpected(invalid_type("Cannot sub something that is not a number!"));
      return DataType(l.as_number() - r.as_number());
    case 2:  // Mul
      if (!ln || !rn) return std::unexpected(invalid_type("Cannot multiply something that is not a number!"));
      return DataType(l.as_number() * r.as_number());
    case 3:  // Div
      if (!ln || !rn) return std::unexpected(invalid_type("Cannot divide something that is not a number!"));
      // This also catches -0.0, which compares equal to 0.0.
      if (r.as_number() == 0.0)
        return std::unexpected(QueryError::make(QueryErrorKind::MathError, "Tried to divide by zero!"));
      return DataType(l.as_number() / r.as_number());
    case 4:  // Mod: fmod gives NaN for a zero divisor, which is no failure
      if (!ln || !rn) return std::unexpected(invalid_type("Cannot use % on something that is not a number!"));
      return DataType(std::fmod(l.as_number(), r.as_number()));
    default: {  // Equal
      // Operands of different types make the comparison an error, not false.
      auto eq = DataType::compare_eq(l, r);
      if (!eq) return std::unexpected(std::move(eq.error()));
      return DataType(*eq);
    }
  }
}

// Every item a plain variable or literal: the reading built-ins may then see
// the stored values themselves.
bool plain_args(const ListLit& args) {
  // An empty argument list counts as plain too.
  for (const auto& item : args.items) {
    if (!std::holds_alternative<Var>(item->kind) && !std::holds_alternative<BoolLit>(item->kind) &&
        !std::holds_alternative<NumberLit>(item->kind) && !std::holds_alternative<StringLit>(item->kind))
      return false;
  }
  return true;
}

// Expects one of the three literal kinds. The text is copied, so the node is unchanged and can be
// evaluated again.
DataType take_literal(Expr& e) {
  if (auto* b = std::get_if<BoolLit>(&e.kind)) return DataType(b->value);
  if (auto* n = std::get_if<NumberLit>(&e.kind)) return DataType(n->value);
  return DataType(std::string(std::get<StringLit>(e.kind).value));
}

// The state of one unfinished node. What `stage` means depends on the node's kind, but 0 is the
// state on entry. A child leaves its result above `base`, where its parent finds it when it runs
// again.
struct Frame {
  Expr* node;
  int stage = 0;
  std::size_t index = 0;   // list item, or the branch of an if chain
  std::size_t body = 0;    // statement of the running if branch
  std::size_t base = 0;    // value-stack height when the frame began
  DictLit::Entries::iterator entry{};   // dict entry under evaluation
  std::size_t built = 0;   // footprint of the list or dict items so far
};

// Runs the topmost frame until none are left. `values_` and `sizes_` must always have the same
// length, so they are changed together in `complete`, `pop_value` and `drop_values`.
class Evaluator {
 public:
  Evaluator(VarEnv& env, const tm_datastore::Datastore& ds, const Deadline& deadline, const LastReads* last)
      : env_(env), ds_(ds), deadline_(deadline), last_(last) {}

  QueryResult run(Expr& root);

 private:
  // May reallocate `frames_`, so a reference to the current frame is invalid afterwards. Callers
  // update its fields before they push.
  void push(Expr* node) { frames_.push_back(Frame{node, 0, 0, 0, values_.size(), {}, 0}); }
  // `size`: the value's footprint when known (kUnknownSize: found when needed).
  void complete(DataType v, std::size_t size = kUnknownSize) {
    // Removes the frame that is running, so `step` must not touch it after this call.
    frames_.pop_back();
    values_.push_back(std::move(v));
    sizes_.push_back(size);
  }
  DataType pop_value() {
    DataType v = std::move(values_.back());
    values_.pop_back();
    sizes_.pop_back();
    return v;
  }
  void drop_values(std::size_t base) {
    values_.resize(base);
    sizes_.resize(base);
  }
  std::size_t size_at(std::size_t i) {
    // The measured size is stored beside the value, so asking again costs no second walk.
    if (sizes_[i] == kUnknownSize) sizes_[i] = value_footprint(values_[i]);
    return sizes_[i];
  }
  std::expected<void, QueryError> step();
  std::expected<void, QueryError> read_var(Expr& e, const Var& v);
  std::expected<void, QueryError> call_shortcut(const ListLit& args, const FunctionRef& f);
  std::expected<void, QueryError> call_with(const Call& c, DataType::List args);

  VarEnv& env_;
  const tm_datastore::Datastore& ds_;
  const Deadline& deadline_;
  // May be null; every variable read then copies.
  const LastReads* last_;
  std::vector<Frame> frames_;
  std::vector<DataType> values_;
  // Entry i is the footprint of `values_[i]`, or kUnknownSize until it is needed.
  std::vector<std::size_t> sizes_;  // beside values_
};

QueryResult Evaluator::run(Expr& root) {
  push(&root);
  while (!frames_.empty()) {
    // On failure the remaining frames and values go away with the evaluator, but variables already
    // assigned stay in `env_`.
    if (auto r = step(); !r) return std::unexpected(std::move(r.error()));
  }
  return pop_value();
}

std::expected<void, QueryError> Evaluator::read_var(Expr& e, const Var& v) {
  auto it = env_.find(v.name);
  if (it == env_.end()) return std::unexpected(QueryError::make(QueryErrorKind::VariableNotDefined, std::string(v.name)));
  // The node's address tells whether this is the variable's last read. The value is then moved out
  // instead of copied and the variable is gone, so a later read of that name would fail as not
  // defined.
  if (last_ && last_->contains(&e)) {
    DataType moved = std::move(it->second);
    env_.erase(it);
    complete(std::move(moved));
  } else {
    complete(DataType(it->second));
  }
  return {};
}

std::expected<void, QueryError> Evaluator::call_shortcut(const ListLit& args, const FunctionRef& f) {
  std::vector<DataType> literals;
  literals.reserve(args.items.size());  // no reallocation: the pointers below stay valid
  std::vector<const DataType*> refs;
  refs.reserve(args.items.size());
  // Variables are passed as pointers to the stored values, so a large event list is not copied for
  // the call. The called function must not remove or replace those variables while it still reads
  // them.
  for (const auto& item : args.items) {
    if (auto* v = std::get_if<Var>(&item->kind)) {
      auto it = env_.find(v->name);
      if (it == env_.end()) return std::unexpected(QueryError::make(QueryErrorKind::VariableNotDefined, std::string(v->name)));
      refs.push_back(&it->second);
    } else {
      literals.push_back(take_literal(*item));
      refs.push_back(&literals.back());
    }
  }
  auto r = f.fn(refs, env_, ds_);
  if (!r) return std::unexpected(std::move(r.error()));
  complete(std::move(*r));
  return {};
}

std::expected<void, QueryError> Evaluator::call_with(const Call& c, DataType::List args) {
  // The name is looked up after the arguments have been evaluated, so an error in an argument is
  // reported before an unknown function.
  auto it = env_.find(c.name);
  if (it == env_.end()) return std::unexpected(QueryError::make(QueryErrorKind::VariableNotDefined, std::string(c.name)));
  QueryResult r;
  if (auto* f = std::get_if<Function>(&it->second.value)) {
    // Copied out before the call: the function receives `env_` and could replace the very entry it
    // was found in.
    QueryFn fn = f->fn;
    r = fn(std::move(args), env_, ds_);
  } else if (auto* fr = std::get_if<FunctionRef>(&it->second.value)) {
    std::vector<const DataType*> refs;
    refs.reserve(args.size());
    // `args` lives until this method returns, so the pointers hold for the whole call.
    for (const auto& a : args) refs.push_back(&a);
    r = fr->fn(refs, env_, ds_);
  } else {
    return std::unexpected(invalid_type(std::string(c.name)));
  }
  if (!r) return std::unexpected(std::move(r.error()));
  complete(std::move(*r));
  return {};
}

// Advances the topmost frame by one stage: it either pushes one child, changes the frame's own
// state, or completes it.
std::expected<void, QueryError> Evaluator::step() {
  Frame& f = frames_.back();
  Expr& e = *f.node;
  ExprKind& k = e.kind;

  // Operators run in three stages: push the left operand, push the right one, then combine the two
  // values. Both sides are therefore always evaluated, left first.
  if (BinaryExpr* b = as_binary(k)) {
    if (f.stage == 0) {
      f.stage = 1;
      push(b->left);
    } else if (f.stage == 1) {
      f.stage = 2;
      push(b->right);
    } else {
      // This index selects the case in `apply_binary`, so the order of the operator kinds in
      // ExprKind and the cases there must agree.
      const std::size_t op = k.index();
      std::size_t total = kUnknownSize;
      const std::size_t top = values_.size();
      // Joining two strings or lists is the operation here that can build a large value from two
      // allowed ones, so the total is checked before anything is joined.
      if (op == 0 && values_[top - 1].kind() == values_[top - 2].kind() &&
          (values_[top - 1].is<std::string>() || values_[top - 1].is<DataType::List>())) {
        total = add_sizes(size_at(top - 2), size_at(top - 1));
        if (total > kMaxValueBytes) return std::unexpected(too_large());
        // With S for the size of a DataType, "ab" + "cde" counts as (S + 2) + (S + 3) - S = S + 5.
        total -= sizeof(DataType);  // one value, not two
      }
      // The right operand was evaluated last and lies on top, so it is popped first.
      DataType r = pop_value();
      DataType l = pop_value();
      auto v = apply_binary(op, std::move(l), std::move(r));
      if (!v) return std::unexpected(std::move(v.error()));
      complete(std::move(*v), total);
    }
    return {};
  }

  // The case numbers are positions in ExprKind; reordering its alternatives means changing them
  // here too.
  switch (k.index()) {
    case 6: return read_var(e, std::get<Var>(k));
    case 7: {
      auto& a = std::get<Assignment>(k);
      if (f.stage == 0) {
        f.stage = 1;
        push(a.value);
      } else {
        // The assigned value goes into the environment; the statement itself yields an empty
        // value, so the rule of one value per frame holds.
        env_.insert_or_assign(std::string(a.name), pop_value());
        complete(DataType());
      }
      return {};
    }
    case 10: {
      auto& r = std::get<ReturnStmt>(k);
      if (f.stage == 0) {
        f.stage = 1;
        push(r.value);
      } else {
        // The result is stored under the name RETURN like any variable. Nothing here stops the
        // statements that follow, and a later return replaces the value.
        env_.insert_or_assign("RETURN", pop_value());
        complete(DataType());
      }
      return {};
    }
    case 11:
    case 12:
    case 13: complete(take_literal(e)); return {};
    case 14: {
      auto& l = std::get<ListLit>(k);
      // The items built so far are counted as each one arrives, so a long
      // list of copies stops at the limit rather than after the last copy.
      if (f.index > 0) {
        f.built = add_sizes(f.built, size_at(values_.size() - 1));
        // The list's own size is included in the test but not in `built`. For [1, 2], `built` goes
        // from S to 2S and the finished list counts as 3S.
        if (add_sizes(f.built, sizeof(DataType)) > kMaxValueBytes)
          return std::unexpected(too_large());
      }
      if (f.index < l.items.size()) {
        Expr* item = l.items[f.index++];
        push(item);
        return {};
      }
      DataType::List out;
      out.reserve(l.items.size());
      // The items lie above `base` in the order written, since each was finished before the next
      // was pushed.
      for (std::size_t i = f.base; i < values_.size(); ++i) out.push_back(std::move(values_[i]));
      drop_values(f.base);
      complete(DataType(std::move(out)), f.built + sizeof(DataType));
      return {};
    }
    case 15: {
      auto& d = std::get<DictLit>(k);
      if (f.stage == 0) {
        f.stage = 1;
        f.entry = d.entries.begin();
      }
      // A value above `base` means an entry has finished. `entry` has already moved on to the next
      // one, so the key that belongs to the value is one step back.
      if (values_.size() > f.base) {
        f.built = add_sizes(f.built, add_sizes(size_at(values_.size() - 1), std::prev(f.entry)->first.size()));
        if (add_sizes(f.built, sizeof(DataType)) > kMaxValueBytes)
          return std::unexpected(too_large());
      }
      if (f.entry != d.entries.end()) {
        Expr* value = f.entry->second;
        ++f.entry;
        push(value);
        return {};
      }
      DataType::Dict out;
      std::size_t i = f.base;
      // Values were pushed in entry order, so one index pairs them with their keys. Entries come
      // sorted from the parser, which makes the hint at the end fit.
      for (auto& [key, value] : d.entries) out.insert_or_assign(out.end(), std::string(key), std::move(values_[i++]));
      drop_values(f.base);
      complete(DataType(std::move(out)), f.built + sizeof(DataType));
      return {};
    }
    case 8: {
      auto& c = std::get<Call>(k);
      auto& args = std::get<ListLit>(c.args->kind);
      if (f.stage == 0) {
        // With plain arguments and a FunctionRef, the call skips the argument list node and its
        // copies. Other cases, including an unknown name, take the ordinary path below.
        if (plain_args(args)) {
          auto it = env_.find(c.name);
          if (it != env_.end()) {
            if (auto* fr = std::get_if<FunctionRef>(&it->second.value)) {
              // A copy, because the call hands out `env_` and the entry could change meanwhile.
              const FunctionRef fn = *fr;
              return call_shortcut(args, fn);
            }
          }
        }
        f.stage = 1;
        // The whole argument list is evaluated as a list literal, so its size limit covers
        // arguments too, and the value popped later is certain to be a list.
        push(c.args);
        return {};
      }
      DataType list = pop_value();
      return call_with(c, std::get<DataType::List>(std::move(list.value)));
    }
    case 9: {
      auto& ic = std::get<IfChain>(k);
      // Stage 0 pushes a condition, 1 tests it, 2 starts the next statement of the chosen branch
      // and 3 discards that statement's value before returning to 2.
      if (f.stage == 0) {  // evaluate the condition of branch f.index
        f.stage = 1;
        push(ic.branches[f.index].condition);
        return {};
      }
      if (f.stage == 1) {
        DataType cond = pop_value();
        if (!cond.is<bool>()) {
          // The condition is not a bool here, so comparing it with true fails and supplies the
          // usual message about different types.
          auto eq = DataType::compare_eq(cond, DataType(true));
          return std::unexpected(eq ? invalid_type("condition is not a boolean") : std::move(eq.error()));
        }
        if (!cond.as_bool()) {
          // When no condition was true, the chain yields an empty value. An else block never gets
          // here, since its condition is a true literal.
          if (++f.index == ic.branches.size()) complete(DataType());
          else f.stage = 0;
          return {};
        }
        f.stage = 2;
        f.body = 0;
        return {};
      }
      auto& body = ic.branches[f.index].body;
      if (f.stage == 3) {
        pop_value();  // a statement's value is discarded
        f.stage = 2;
      }
      if (f.body == body.size()) {
        complete(DataType());
        return {};
      }
      // Checked before each statement, so a long block stops between two statements and not in the
      // middle of one.
      if (auto ok = check_deadline(deadline_, "the next statement of an if block"); !ok)
        return std::unexpected(std::move(ok.error()));
      f.stage = 3;
      Expr* stmt = body[f.body++];
      push(stmt);
      return {};
    }
  }
  return std::unexpected(invalid_type("unknown syntax node"));
}

}  // namespace

std::size_t value_footprint(const DataType& value) {
  std::size_t total = 0;
  std::vector<const DataType*> work{&value};
  while (!work.empty()) {
    const DataType* v = work.back();
    work.pop_back();
    // Each value counts as one DataType, with text and key bytes on top: {"ab": "cde"} is 2S + 5.
    total = add_sizes(total, sizeof(DataType));
    if (auto* s = std::get_if<std::string>(&v->value)) {
      total = add_sizes(total, s->size());
    } else if (auto* l = std::get_if<DataType::List>(&v->value)) {
      for (const auto& item : *l) work.push_back(&item);
    } else if (auto* d = std::get_if<DataType::Dict>(&v->value)) {
      for (const auto& [key, item] : *d) {
        total = add_sizes(total, key.size());
        work.push_back(&item);
      }
    }
    // Stops as soon as the limit is passed. A result above the limit therefore says only that the
    // value is too large, not how large it is.
    if (total > kMaxValueBytes) return total;
  }
  return total;
}

QueryResult interpret(Expr& node, VarEnv& env, const tm_datastore::Datastore& ds, const Deadline& deadline,
                      const LastReads* last_reads) {
  // Each call starts with empty stacks; only `env` carries state from one call to the next.
  return Evaluator(env, ds, deadline, last_reads).run(node);
}

}  // namespace tm_query
