// The built-in functions themselves, one declaration each; the registry in
// builtins_registry.cpp stores them into a run's environment.
#pragma once

#include "tm_query/datatype.hpp"

namespace tm_query::builtins {

using Args = std::vector<DataType>;
using RefArgs = std::span<const DataType* const>;
using Env = const VarEnv&;
using Ds = const tm_datastore::Datastore&;

// Bucket access.
QueryResult query_bucket(Args args, Env env, Ds ds);
QueryResult query_bucket_names(Args args, Env env, Ds ds);
QueryResult find_bucket(Args args, Env env, Ds ds);

// Rules.
QueryResult categorize(Args args, Env env, Ds ds);
QueryResult tag(Args args, Env env, Ds ds);

// Event lists.
QueryResult sort_by_duration(Args args, Env env, Ds ds);
QueryResult sort_by_timestamp(Args args, Env env, Ds ds);
QueryResult limit_events(Args args, Env env, Ds ds);
QueryResult flood(Args args, Env env, Ds ds);
QueryResult merge_events_by_keys(Args args, Env env, Ds ds);
QueryResult merge_subwatcher_fields(Args args, Env env, Ds ds);
QueryResult chunk_events_by_key(Args args, Env env, Ds ds);
QueryResult exclude_keyvals(Args args, Env env, Ds ds);
QueryResult filter_keyvals(Args args, Env env, Ds ds);
QueryResult filter_keyvals_regex(Args args, Env env, Ds ds);
QueryResult filter_period_intersect(Args args, Env env, Ds ds);
QueryResult split_url_events(Args args, Env env, Ds ds);
QueryResult concat(Args args, Env env, Ds ds);
QueryResult period_union(Args args, Env env, Ds ds);
QueryResult union_no_overlap(Args args, Env env, Ds ds);

// Readers of their arguments.
QueryResult print(RefArgs args, Env env, Ds ds);
QueryResult sum_durations(RefArgs args, Env env, Ds ds);
QueryResult contains(RefArgs args, Env env, Ds ds);

// Events into a List value, moved.
DataType event_list(std::vector<tm_models::Event> events);

}  // namespace tm_query::builtins
