// Which variable reads of a program are the last use of the value they read.
// The interpreter moves such values out of the environment instead of copying
// them, so `events = flood(events);` hands the list over without a copy. A
// read counts as last only when, on every path the program can take after it,
// the variable is assigned again or never read (calls count as reading their
// callee and TIMEINTERVAL). Pure; safe on any thread; iterative, so trees of
// any depth are fine.
#pragma once

#include <unordered_set>

#include "tm_query/ast.hpp"

namespace tm_query {

// The Var nodes of `program` whose read is the last use of that variable's
// current value. RETURN counts as read after the last statement.
using LastReads = std::unordered_set<const Expr*>;
LastReads find_last_reads(const Program& program);

}  // namespace tm_query
