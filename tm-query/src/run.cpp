/*
 * Runs a query from source text to result: parse, prepare the variables, interpret the statements
 * in order, then hand out the variable RETURN. Failures travel back as QueryError values, and
 * running out of memory during the run is turned into one too. The period is passed to the program
 * as text in TIMEINTERVAL, which get_timeinterval reads back.
 */
#include "tm_query/run.hpp"

#include <new>

#include <fmt/format.h>

#include "tm_platform/log.hpp"
#include "tm_query/builtins.hpp"
#include "tm_query/interpret.hpp"
#include "tm_query/last_reads.hpp"
#include "tm_query/lexer.hpp"
#include "tm_query/parser.hpp"

namespace tm_query {

QueryResult query(std::string_view code, const tm_models::TimeInterval& period, const tm_datastore::Datastore& ds,
                  const Deadline& deadline) {
  Lexer lexer(code);
  auto program = parse(lexer);
  if (!program) {
    std::string text = syntax_error_text(program.error());
    // Log before the return below, which moves the text away.
    TM_WARN("tm_query", "ParsingError: {}", text);
    return std::unexpected(QueryError::make(QueryErrorKind::ParsingError, std::move(text)));
  }
  return run_program(std::move(*program), period, ds, deadline);
}

namespace {

QueryResult run_statements(Program& program, const tm_models::TimeInterval& period, const tm_datastore::Datastore& ds,
                           const Deadline& deadline);

}  // namespace

// A query that exhausts memory fails like any other query: its values are
// freed on the way out (freeing never allocates) and the process goes on.
QueryResult run_program(Program program, const tm_models::TimeInterval& period, const tm_datastore::Datastore& ds,
                        const Deadline& deadline) {
  try {
    return run_statements(program, period, ds, deadline);
  } catch (const std::bad_alloc&) {
    return std::unexpected(QueryError::make(QueryErrorKind::InvalidType, "Query ran out of memory"));
  }
}

namespace {

QueryResult run_statements(Program& program, const tm_models::TimeInterval& period, const tm_datastore::Datastore& ds,
                           const Deadline& deadline) {
  VarEnv env;
  env.insert_or_assign("TIMEINTERVAL", DataType(period.to_string()));
  register_builtins(env);
  // The marks are node addresses in this program, so its tree must stay alive and unchanged while
  // the statements run. The analysis treats RETURN as still needed at the end, which keeps its
  // final value from being marked as a last read.
  const LastReads last = find_last_reads(program);
  const std::size_t n = program.statements.size();
  for (std::size_t i = 0; i < n; ++i) {
    // Checked before each statement, with a count from one: the first of three is "statement 1 of
    // 3".
    if (auto ok = check_deadline(deadline, fmt::format("statement {} of {}", i + 1, n)); !ok)
      return std::unexpected(std::move(ok.error()));
    auto r = interpret(*program.statements[i], env, ds, deadline, &last);
    if (!r) return std::unexpected(std::move(r.error()));
  }
  auto it = env.find("RETURN");
  // A program without statements ends here as well.
  if (it == env.end()) return std::unexpected(QueryError::empty_query());
  // The environment is about to be destroyed, so the result can be moved out instead of copied.
  return std::move(it->second);
}

}  // namespace

// TIMEINTERVAL is an ordinary variable that a program can reassign, so its presence, type and
// format are tested on each call.
std::expected<tm_models::TimeInterval, QueryError> get_timeinterval(const VarEnv& env) {
  auto it = env.find("TIMEINTERVAL");
  if (it == env.end()) return std::unexpected(QueryError::make(QueryErrorKind::TimeIntervalError, "TIMEINTERVAL not defined!"));
  if (!it->second.is<std::string>())
    return std::unexpected(QueryError::make(QueryErrorKind::TimeIntervalError, "TIMEINTERVAL is not of type string!"));
  auto ti = tm_models::TimeInterval::parse(it->second.as_string());
  if (!ti)
    return std::unexpected(QueryError::make(QueryErrorKind::TimeIntervalError,
                                            fmt::format("Failed to parse TIMEINTERVAL: {}", it->second.as_string())));
  return *ti;
}

}  // namespace tm_query
