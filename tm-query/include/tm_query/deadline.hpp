// The time budget of one query: an optional instant of the monotonic clock
// before which every statement must start. Plain values; safe on any thread.
#pragma once

#include <chrono>
#include <expected>
#include <optional>
#include <string_view>

#include "tm_query/query_error.hpp"

namespace tm_query {

using MonotonicClock = std::chrono::steady_clock;
// No value: no budget.
using Deadline = std::optional<MonotonicClock::time_point>;

// Passes when there is no deadline or the clock still reads before it; else
// TimeBudgetExceeded "query stopped before {where}: time budget exceeded
// (split the query into shorter timeperiods, or raise query_timeout_secs)".
std::expected<void, QueryError> check_deadline(const Deadline& deadline, std::string_view where);

}  // namespace tm_query
