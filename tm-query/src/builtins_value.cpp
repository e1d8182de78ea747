/*
 * Implements the built-ins that only read their arguments, through const pointers, and answer with
 * a new value: one logs, one totals event durations, one tests membership. Since nothing is moved
 * or converted, a large event list costs no copy here. Wrong counts or types come back as
 * parameter errors.
 */
#include <fmt/format.h>

#include "builtins_impl.hpp"
#include "tm_models/json.hpp"
#include "tm_platform/log.hpp"
#include "tm_query/checks.hpp"

namespace tm_query::builtins {
namespace {

constexpr const char* kTarget = "tm_query::functions::qfunctions";

// The span range of durations: ±(2^63 - 1) milliseconds, in nanoseconds.
constexpr tm_models::i128 kMaxTotalNanos = static_cast<tm_models::i128>(9223372036854775807LL) * 1'000'000;

}  // namespace

// A query's text goes into a log line: control characters are escaped.
QueryResult print(RefArgs args, Env, Ds) {
  // Writes one log line per argument, so a call without arguments logs nothing and still succeeds.
  for (const DataType* a : args) TM_INFO(kTarget, "{}", tm_models::escape_controls(a->fmt_display()));
  return DataType();
}

QueryResult sum_durations(RefArgs args, Env, Ds) {
  if (auto ok = validate_arg_count(args.size(), 1); !ok) return std::unexpected(ok.error());
  const DataType& v = *args[0];
  if (!v.is<DataType::List>())
    return std::unexpected(invalid_params(fmt::format("Expected function parameter of type List, got {}", v.fmt_display())));
  // Summed in 128 bits, so the total can pass the 64-bit nanosecond range without wrapping before
  // it is checked.
  tm_models::i128 total = 0;
  for (const auto& item : v.as_list()) {
    if (!item.is_event())
      return std::unexpected(invalid_params(
          fmt::format("Expected function parameter of type List of Events, list contains {}", item.fmt_display())));
    total += item.event_duration().total_nanos();
    // Tested after each event: a running total beyond the range fails even if later negative
    // durations would bring it back.
    if (total > kMaxTotalNanos || total < -kMaxTotalNanos) return std::unexpected(invalid_params("sum_durations overflowed"));
  }
  // A total that fits 64-bit nanoseconds keeps its fraction: 1500000000 gives 1.5 seconds.
  if (total >= INT64_MIN && total <= INT64_MAX)
    return DataType(static_cast<double>(static_cast<std::int64_t>(total)) / 1e9);
  // Larger totals, past about 292 years, are counted in whole milliseconds; the limit checked in
  // the loop guarantees that these fit 64 bits.
  const auto millis = static_cast<std::int64_t>(total / 1'000'000);  // cut towards zero
  return DataType(static_cast<double>(millis) / 1e3);
}

// A List is searched by value for a needle of any type, a Dict by key only, never by its values.
QueryResult contains(RefArgs args, Env, Ds) {
  if (auto ok = validate_arg_count(args.size(), 2); !ok) return std::unexpected(ok.error());
  const DataType& container = *args[0];
  const DataType& needle = *args[1];
  if (container.is<DataType::List>()) {
    for (const auto& item : container.as_list())
      if (DataType::eq(item, needle)) return DataType(true);
    return DataType(false);
  }
  if (container.is<DataType::Dict>()) {
    if (!needle.is<std::string>())
      return std::unexpected(invalid_params(
          fmt::format("function contains got second argument {}, expected type String", needle.fmt_display())));
    return DataType(container.as_dict().contains(needle.as_string()));
  }
  return std::unexpected(invalid_params(
      fmt::format("function contains got first argument {}, expected type List or Dict", container.fmt_display())));
}

}  // namespace tm_query::builtins
