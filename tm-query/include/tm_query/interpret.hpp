// Evaluation of syntax-tree nodes. The evaluator runs on explicit stacks, so
// trees nested any depth (a chain of 100,000 `+`) never exhaust the thread's
// stack. Not thread-safe on one environment; each run has its own.
#pragma once

#include "tm_query/ast.hpp"
#include "tm_query/datatype.hpp"
#include "tm_query/deadline.hpp"
#include "tm_query/last_reads.hpp"

namespace tm_query {

// Evaluates `node`, leaving the tree as it is: Var reads copy the
// stored value, except reads listed in `last_reads`, which move it out of
// `env` (the caller promises nothing reads that variable again). Assignment
// and return write `env`; calls run the built-in found under the name;
// statements of an if body start only before `deadline`. Errors: the
// QueryError of the first failing operation, operator, lookup or built-in.
QueryResult interpret(Expr& node, VarEnv& env, const tm_datastore::Datastore& ds, const Deadline& deadline,
                      const LastReads* last_reads = nullptr);

}  // namespace tm_query
