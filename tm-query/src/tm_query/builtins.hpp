// The 23 built-in functions and their registry. Built-ins are ordinary
// variables: register_builtins stores them into a run's environment, where a
// program may replace them. Pure apart from the datastore reads of the bucket
// built-ins and the log lines of print and chunk_events_by_key; callable from
// any thread.
#pragma once

#include <span>
#include <string_view>

#include "tm_query/datatype.hpp"

namespace tm_query {

struct BuiltinEntry {
  std::string_view name;
  QueryFn fn = nullptr;         // set for built-ins that own their arguments
  QueryRefFn ref_fn = nullptr;  // set for built-ins that only read them
};

// The registry in its fixed order (print, query_bucket, ... union_no_overlap).
std::span<const BuiltinEntry> builtin_table();

// Stores every built-in under its name, replacing what `env` held there.
void register_builtins(VarEnv& env);

}  // namespace tm_query
