/*
 * Gives each error kind a fixed name and builds an error's debug text from that name and its
 * quoted message.
 */
#include "tm_query/query_error.hpp"

#include "tm_query/debug_text.hpp"

namespace tm_query {

std::string_view query_error_name(QueryErrorKind kind) {
  switch (kind) {
    case QueryErrorKind::ParsingError: return "ParsingError";
    case QueryErrorKind::EmptyQuery: return "EmptyQuery";
    case QueryErrorKind::VariableNotDefined: return "VariableNotDefined";
    case QueryErrorKind::MathError: return "MathError";
    case QueryErrorKind::InvalidType: return "InvalidType";
    case QueryErrorKind::InvalidFunctionParameters: return "InvalidFunctionParameters";
    case QueryErrorKind::TimeIntervalError: return "TimeIntervalError";
    case QueryErrorKind::BucketNotFound: return "BucketNotFound";
    case QueryErrorKind::BucketQueryError: return "BucketQueryError";
    case QueryErrorKind::RegexCompileError: return "RegexCompileError";
    case QueryErrorKind::TimeBudgetExceeded: return "TimeBudgetExceeded";
  }
  // Reached only by a value outside the listed kinds; the switch has no default, so compilers can
  // warn when a new kind lacks a name.
  return "EmptyQuery";
}

std::string QueryError::fmt_debug() const {
  std::string out(query_error_name(kind));
  // This kind is printed as a bare name; the others get parentheses even when their message is
  // empty.
  if (kind == QueryErrorKind::EmptyQuery) return out;
  out.push_back('(');
  append_debug_quoted(out, message);
  out.push_back(')');
  return out;
}

}  // namespace tm_query
