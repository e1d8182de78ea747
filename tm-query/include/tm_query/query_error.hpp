// Why a query failed. The first failure ends a program run; the variant
// decides the HTTP status of the query endpoint's reply. A plain value;
// its text functions are pure and safe on any thread.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace tm_query {

// In this order; the names are part of the error texts.
enum class QueryErrorKind {
  ParsingError,
  EmptyQuery,  // carries no message
  VariableNotDefined,
  MathError,
  InvalidType,
  InvalidFunctionParameters,
  TimeIntervalError,
  BucketNotFound,
  BucketQueryError,
  RegexCompileError,
  TimeBudgetExceeded,
};

// "ParsingError", "EmptyQuery", ... (the variant names).
std::string_view query_error_name(QueryErrorKind kind);

struct QueryError {
  QueryErrorKind kind = QueryErrorKind::EmptyQuery;
  std::string message;  // empty and unused for EmptyQuery

  static QueryError make(QueryErrorKind kind, std::string message) { return {kind, std::move(message)}; }
  static QueryError empty_query() { return {QueryErrorKind::EmptyQuery, {}}; }

  // "EmptyQuery", or the variant name with the message quoted and escaped:
  // `MathError("Tried to divide by zero!")`, `ParsingError("a\nb")`.
  std::string fmt_debug() const;
  // The same text; the query endpoint puts it in its error reply.
  std::string fmt_display() const { return fmt_debug(); }

  friend bool operator==(const QueryError&, const QueryError&) = default;
};

}  // namespace tm_query
