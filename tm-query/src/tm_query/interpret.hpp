// Evaluation of syntax-tree nodes. The evaluator runs on explicit stacks, so
// trees nested any depth (a chain of 100,000 `+`) never exhaust the thread's
// stack. Not thread-safe on one environment; each run has its own.
#pragma once

#include "tm_query/ast.hpp"
#include "tm_query/datatype.hpp"
#include "tm_query/deadline.hpp"
#include "tm_query/last_reads.hpp"

namespace tm_query {

// The largest value a program may build by `+`, a list or a dict: its
// estimated footprint (sizeof(DataType) per item at every level plus the
// bytes of strings and keys). Generous for real data (about 14 million
// events in one list), it stops a doubling loop long before memory runs out.
inline constexpr std::size_t kMaxValueBytes = std::size_t{1} << 30;

// The estimated footprint of `value` as kMaxValueBytes counts it, saturated.
std::size_t value_footprint(const DataType& value);

// Evaluates `node`, leaving the tree as it is: Var reads copy the
// stored value, except reads listed in `last_reads`, which move it out of
// `env` (the caller promises nothing reads that variable again). Assignment
// and return write `env`; calls run the built-in found under the name;
// statements of an if body start only before `deadline`. Errors: the
// QueryError of the first failing operation, operator, lookup or built-in;
// InvalidType "Value too large: …" when a `+`, a list or a dict would build
// a value whose footprint passes kMaxValueBytes.
QueryResult interpret(Expr& node, VarEnv& env, const tm_datastore::Datastore& ds, const Deadline& deadline,
                      const LastReads* last_reads = nullptr);

}  // namespace tm_query
