/*
 * Checks a query's optional time budget and reports which piece of work was about to start when it
 * ran out.
 */
#include "tm_query/deadline.hpp"

#include <fmt/format.h>

namespace tm_query {

std::expected<void, QueryError> check_deadline(const Deadline& deadline, std::string_view where) {
  // Reaching the deadline exactly already counts as exceeded.
  if (!deadline || MonotonicClock::now() < *deadline) return {};
  return std::unexpected(QueryError::make(
      QueryErrorKind::TimeBudgetExceeded,
      fmt::format("query stopped before {}: time budget exceeded (split the query into shorter timeperiods, or raise "
                  "query_timeout_secs)",
                  where)));
}

}  // namespace tm_query
