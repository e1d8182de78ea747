/*
 * Binds the query-language name of each built-in to its C++ function and puts the bindings into a
 * run's environment as ordinary values. A row fills one of two pointers: the first for functions
 * that receive their arguments by value and may move out of them, the second for those that only
 * read them through pointers. Registration picks the wrapper type by which pointer is set.
 */
#include <array>

#include "builtins_impl.hpp"
#include "tm_query/builtins.hpp"

namespace tm_query {
namespace {

namespace b = builtins;

// The size is written by hand: a row too many does not compile, while a row too few leaves an
// entry with neither pointer set.
constexpr std::array<BuiltinEntry, 23> kTable{{
    {"print", nullptr, &b::print},
    {"query_bucket", &b::query_bucket, nullptr},
    {"query_bucket_names", &b::query_bucket_names, nullptr},
    {"sort_by_duration", &b::sort_by_duration, nullptr},
    {"sort_by_timestamp", &b::sort_by_timestamp, nullptr},
    {"sum_durations", nullptr, &b::sum_durations},
    {"limit_events", &b::limit_events, nullptr},
    {"contains", nullptr, &b::contains},
    {"flood", &b::flood, nullptr},
    {"find_bucket", &b::find_bucket, nullptr},
    {"merge_events_by_keys", &b::merge_events_by_keys, nullptr},
    {"merge_subwatcher_fields", &b::merge_subwatcher_fields, nullptr},
    {"chunk_events_by_key", &b::chunk_events_by_key, nullptr},
    {"exclude_keyvals", &b::exclude_keyvals, nullptr},
    {"filter_keyvals", &b::filter_keyvals, nullptr},
    {"filter_keyvals_regex", &b::filter_keyvals_regex, nullptr},
    {"filter_period_intersect", &b::filter_period_intersect, nullptr},
    {"split_url_events", &b::split_url_events, nullptr},
    {"concat", &b::concat, nullptr},
    {"categorize", &b::categorize, nullptr},
    {"tag", &b::tag, nullptr},
    {"period_union", &b::period_union, nullptr},
    {"union_no_overlap", &b::union_no_overlap, nullptr},
}};

}  // namespace

std::span<const BuiltinEntry> builtin_table() { return kTable; }

// An entry already in the environment under a built-in's name is replaced, so values meant to
// override a built-in have to be stored after this call.
void register_builtins(VarEnv& env) {
  for (const auto& e : kTable) {
    std::string name(e.name);
    if (e.fn) env.insert_or_assign(name, DataType(Function{name, e.fn}));
    else env.insert_or_assign(name, DataType(FunctionRef{name, e.ref_fn}));
  }
}

// Keeps the order; an empty vector gives an empty List.
DataType builtins::event_list(std::vector<tm_models::Event> events) {
  DataType::List out;
  out.reserve(events.size());
  for (auto& e : events) out.emplace_back(std::move(e));
  return DataType(std::move(out));
}

}  // namespace tm_query
