#include <cmath>
#include <limits>
#include <mutex>

#include <fmt/format.h>

#include "builtins_impl.hpp"
#include "tm_models/number_text.hpp"
#include "tm_platform/log.hpp"
#include "tm_query/checks.hpp"
#include "tm_transform/flood.hpp"
#include "tm_transform/keyvals.hpp"
#include "tm_transform/merge_by_keys.hpp"
#include "tm_transform/periods.hpp"
#include "tm_transform/regex.hpp"
#include "tm_transform/sort.hpp"
#include "tm_transform/split_url.hpp"
#include "tm_transform/subwatcher.hpp"

namespace tm_query::builtins {
namespace {

constexpr const char* kTarget = "tm_query::functions::qfunctions";

#define TRY_COUNT(n)                                                                \
  if (auto ok = validate_arg_count(args.size(), (n)); !ok) return std::unexpected(ok.error())
#define TRY_EVENTS(var, arg)                                    \
  auto var = expect_event_list(arg);                            \
  if (!var) return std::unexpected(std::move(var.error()))
#define TRY_STRING(var, arg)                                    \
  auto var = expect_string(arg);                                \
  if (!var) return std::unexpected(std::move(var.error()))

// Cut towards zero, saturating at the unsigned 64-bit range; NaN and
// negatives give 0.
std::uint64_t to_count(double x) {
  if (!(x > 0)) return 0;
  if (x >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(x);
}

}  // namespace

QueryResult sort_by_duration(Args args, Env, Ds) {
  TRY_COUNT(1);
  TRY_EVENTS(events, args[0]);
  return event_list(tm_transform::sort_by_duration(std::move(*events)));
}

QueryResult sort_by_timestamp(Args args, Env, Ds) {
  TRY_COUNT(1);
  TRY_EVENTS(events, args[0]);
  return event_list(tm_transform::sort_by_timestamp(std::move(*events)));
}

QueryResult limit_events(Args args, Env, Ds) {
  TRY_COUNT(2);
  TRY_EVENTS(events, args[0]);
  auto n = expect_number(args[1]);
  if (!n) return std::unexpected(std::move(n.error()));
  const std::uint64_t count = to_count(*n);
  if (count < events->size()) events->resize(static_cast<std::size_t>(count));
  return event_list(std::move(*events));
}

QueryResult flood(Args args, Env, Ds) {
  if (args.size() != 1 && args.size() != 2) return std::unexpected(validate_arg_count(args.size(), 2).error());
  TRY_EVENTS(events, args[0]);
  tm_models::Span pulse = tm_models::Span::seconds(5);
  if (args.size() == 2) {
    auto p = expect_number(args[1]);
    if (!p) return std::unexpected(std::move(p.error()));
    const double n = std::round(*p * 1e9);  // halves away from zero
    if (!(*p >= 0) || std::fabs(n) > 9223372036854775808.0)
      return std::unexpected(invalid_params(fmt::format(
          "flood pulsetime must be a non-negative number of seconds (at most ~292 years), got {}", tm_models::f64_plain(*p))));
    // 2^63 passes the test above and saturates to the largest count.
    const std::int64_t ns =
        n >= 9223372036854775808.0 ? std::numeric_limits<std::int64_t>::max() : static_cast<std::int64_t>(n);
    pulse = tm_models::Span::from_nanos(ns);
  }
  return event_list(tm_transform::flood(std::move(*events), pulse));
}

QueryResult merge_events_by_keys(Args args, Env, Ds) {
  TRY_COUNT(2);
  TRY_EVENTS(events, args[0]);
  auto keys = expect_string_list(args[1]);
  if (!keys) return std::unexpected(std::move(keys.error()));
  return event_list(tm_transform::merge_events_by_keys(std::move(*events), *keys));
}

QueryResult merge_subwatcher_fields(Args args, Env, Ds) {
  if (args.size() != 3 && args.size() != 4)
    return std::unexpected(invalid_params(fmt::format("Expected 3 or 4 parameters in function, got {}", args.size())));
  TRY_EVENTS(base, args[0]);
  TRY_EVENTS(sub, args[1]);
  auto fields = expect_string_list(args[2]);
  if (!fields) return std::unexpected(std::move(fields.error()));
  std::string conflict = "base_wins";
  if (args.size() == 4) {
    TRY_STRING(c, args[3]);
    conflict = std::move(*c);
  }
  auto merged = tm_transform::merge_subwatcher_fields(std::move(*base), std::move(*sub), *fields, conflict);
  if (!merged) return std::unexpected(invalid_params(std::move(merged.error())));
  return event_list(std::move(*merged));
}

QueryResult chunk_events_by_key(Args args, Env, Ds) {
  // The flag is spent by the first call, whatever its arguments and whether
  // or not warnings pass at that moment.
  static std::once_flag warned;
  std::call_once(warned, [] {
    TM_WARN(kTarget,
            "chunk_events_by_key is deprecated and will be removed. There is no drop-in replacement: "
            "merge_events_by_keys merges all events with the same value (also across gaps).");
  });
  TRY_COUNT(2);
  TRY_EVENTS(events, args[0]);
  TRY_STRING(key, args[1]);
  return event_list(tm_transform::chunk_events_by_key(std::move(*events), *key));
}

QueryResult exclude_keyvals(Args args, Env, Ds) {
  TRY_COUNT(3);
  TRY_EVENTS(events, args[0]);
  TRY_STRING(key, args[1]);
  auto values = expect_value_list(args[2]);
  if (!values) return std::unexpected(std::move(values.error()));
  return event_list(tm_transform::exclude_keyvals(std::move(*events), *key, *values));
}

QueryResult filter_keyvals(Args args, Env, Ds) {
  TRY_COUNT(3);
  TRY_EVENTS(events, args[0]);
  TRY_STRING(key, args[1]);
  auto values = expect_value_list(args[2]);
  if (!values) return std::unexpected(std::move(values.error()));
  return event_list(tm_transform::filter_keyvals(std::move(*events), *key, *values));
}

QueryResult filter_keyvals_regex(Args args, Env, Ds) {
  TRY_COUNT(3);
  TRY_EVENTS(events, args[0]);
  TRY_STRING(key, args[1]);
  TRY_STRING(pattern, args[2]);
  // Compiled afresh on every call; every search has the step limit.
  auto regex = tm_transform::Regex::compile(*pattern);
  if (!regex)
    return std::unexpected(QueryError::make(
        QueryErrorKind::RegexCompileError,
        fmt::format("Failed to compile regex string '{}': {}", *pattern, regex.error().to_string())));
  return event_list(tm_transform::filter_keyvals_regex(std::move(*events), *key, **regex));
}

QueryResult filter_period_intersect(Args args, Env, Ds) {
  TRY_COUNT(2);
  TRY_EVENTS(events, args[0]);
  TRY_EVENTS(filter, args[1]);
  return event_list(tm_transform::filter_period_intersect(std::move(*events), std::move(*filter)));
}

QueryResult split_url_events(Args args, Env, Ds) {
  TRY_COUNT(1);
  TRY_EVENTS(events, args[0]);
  for (auto& e : *events) tm_transform::split_url_event(e);
  return event_list(std::move(*events));
}

QueryResult concat(Args args, Env, Ds) {
  std::vector<tm_models::Event> out;
  for (auto& arg : args) {
    TRY_EVENTS(events, arg);
    if (out.empty()) {
      out = std::move(*events);
    } else {
      out.reserve(out.size() + events->size());
      for (auto& e : *events) out.push_back(std::move(e));
    }
  }
  return event_list(std::move(out));
}

QueryResult period_union(Args args, Env, Ds) {
  TRY_COUNT(2);
  TRY_EVENTS(a, args[0]);
  TRY_EVENTS(b, args[1]);
  return event_list(tm_transform::period_union(*a, *b));
}

QueryResult union_no_overlap(Args args, Env, Ds) {
  TRY_COUNT(2);
  TRY_EVENTS(a, args[0]);
  TRY_EVENTS(b, args[1]);
  return event_list(tm_transform::union_no_overlap(std::move(*a), std::move(*b)));
}

}  // namespace tm_query::builtins
