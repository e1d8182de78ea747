// The way into the query language: parse one query text and run it over one
// time period. Every call is independent (own lexer, tree and variables) and
// runs on the caller's thread; concurrent calls are safe and share only the
// datastore handle.
#pragma once

#include <string_view>

#include "tm_models/timeinterval.hpp"
#include "tm_query/ast.hpp"
#include "tm_query/datatype.hpp"
#include "tm_query/deadline.hpp"

namespace tm_query {

// Parses `code` and runs it. A text that does not parse gives ParsingError
// with the syntax error's text (also logged at warn, target tm_query, as
// "ParsingError: {}"); otherwise the result of run_program.
QueryResult query(std::string_view code, const tm_models::TimeInterval& period, const tm_datastore::Datastore& ds,
                  const Deadline& deadline);

// A fresh environment with TIMEINTERVAL (the period's text) and the
// built-ins; then each top-level statement, each checked against the
// deadline first ("statement {i} of {n}"). The value left in RETURN, or
// EmptyQuery when the program never set it, or the first failure.
QueryResult run_program(Program program, const tm_models::TimeInterval& period, const tm_datastore::Datastore& ds,
                        const Deadline& deadline);

// The period the built-ins read: TIMEINTERVAL parsed. TimeIntervalError
// "TIMEINTERVAL not defined!", "TIMEINTERVAL is not of type string!" or
// "Failed to parse TIMEINTERVAL: {text}".
std::expected<tm_models::TimeInterval, QueryError> get_timeinterval(const VarEnv& env);

}  // namespace tm_query
