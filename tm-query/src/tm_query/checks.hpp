// The argument checkers that every built-in shares. Each takes the argument
// (owned by the caller's argument list; texts and events are moved out of it)
// and returns the converted value or an InvalidFunctionParameters error whose
// text shows the offending value's text form. List checkers stop at the first
// bad element. Pure; safe on any thread.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <vector>

#include "tm_models/event.hpp"
#include "tm_models/json.hpp"
#include "tm_query/datatype.hpp"
#include "tm_transform/classify.hpp"

namespace tm_query {

template <class T>
using Checked = std::expected<T, QueryError>;

QueryError invalid_params(std::string message);

// "Expected {expected} parameters in function, got {got}".
Checked<void> validate_arg_count(std::size_t got, std::size_t expected);
// "Expected function parameter of type String, list contains {}" (also for a lone argument).
Checked<std::string> expect_string(DataType& v);
// "Expected function parameter of type Number, got {}".
Checked<double> expect_number(const DataType& v);
// Not a list: "Expected function parameter of type List, got {}"; an element
// that is no String: the expect_string text with that element.
Checked<std::vector<std::string>> expect_string_list(DataType& v);
// Not a list: as above; an element that is no Event: "Expected function
// parameter of type List of Events, list contains {}".
Checked<std::vector<tm_models::Event>> expect_event_list(DataType& v);
// The same tests on a borrowed value, returning the list itself.
Checked<const DataType::List*> expect_event_list_ref(const DataType& v);
// Not a list: as above; elements through DataType::to_json_value (its error unchanged).
Checked<std::vector<tm_models::Json>> expect_value_list(DataType& v);
// Lists of [category path, rule dict] and [tag, rule dict] into transform
// records; the shape texts name "(category, rule)" or "(tag, rule)" tuples.
Checked<std::vector<tm_transform::CategoryRule>> expect_category_rules(DataType& v);
Checked<std::vector<tm_transform::TagRule>> expect_tag_rules(DataType& v);

// One rule dict into a rule ("Expected rule dict, got {}", "rule does not
// have a type", ...); a pattern that does not compile is RegexCompileError
// "Failed to compile regex string '{pattern}': '{error}".
Checked<tm_transform::Rule> parse_rule(const DataType& v);
// "priority", else "weight", as a whole number saturated to 64 bits; none
// for a value that is no dict, an empty dict or one with neither key.
Checked<std::optional<std::int64_t>> parse_rule_priority(const DataType& v);

}  // namespace tm_query
