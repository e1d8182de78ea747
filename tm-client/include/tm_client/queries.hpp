// The common head of the notifier's query-language programs: this computer's
// window events, cut to the time the user was not away (widened by an
// optional always-active pattern), each tagged with its category.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tm_client {

// One category rule as the server's categorize() takes it.
struct QueryRule {
  std::vector<std::string> path;  // top-level category first
  std::string type;               // "regex" or "none" to the server
  std::string regex;
  bool ignore_case = false;
  friend bool operator==(const QueryRule&, const QueryRule&) = default;
};

// `value` with a backslash before each double quote: the query language's
// string literal body for it. Pure.
std::string quote_value(std::string_view value);

// Whether quote_value() of `value` reads back as `value` inside double
// quotes: false only when it ends in a backslash (the closing quote would be
// taken as part of the text). Pure.
bool can_quote(std::string_view value);

// The rules as written inside categorize(): [[["Work"], {"type": "regex",
// "regex": "x", "ignore_case": false}], ...]; "regex" left out when the type
// is exactly "none". Values quoted with quote_value(); callers drop values
// that cannot be quoted. Pure.
std::string classes_to_query_json(const std::vector<QueryRule>& rules);

// The head, lines joined by LF, no LF at the end: 6 lines, or 10 with a
// pattern. Every line is one statement ending with ";". Pure.
std::string canonical_desktop_query(std::string_view window_bucket, std::string_view afk_bucket,
                                    const std::optional<std::string>& always_active_pattern,
                                    const std::vector<QueryRule>& rules);

}  // namespace tm_client
