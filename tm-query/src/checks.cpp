/*
 * Turns the loosely typed values of a query into the C++ types the built-ins work on, or into an
 * error that describes the offending value. Readers that take a mutable value generally move its
 * content out, so an argument is read once and any message showing it must be built first. The two
 * rule-list readers at the end share one template, which takes the head of each pair and then
 * parses its rule dict. The first problem found ends the reading.
 */
#include "tm_query/checks.hpp"

#include <cmath>
#include <limits>

#include <fmt/format.h>

namespace tm_query {
namespace {

QueryError regex_compile_error(std::string m) { return QueryError::make(QueryErrorKind::RegexCompileError, std::move(m)); }

// Gives null for an absent key; otherwise the pointer refers into the dict and lives only as long
// as that entry.
const DataType* dict_get(const DataType::Dict& d, std::string_view key) {
  auto it = d.find(key);
  return it == d.end() ? nullptr : &it->second;
}

// The inner list as the tuple messages show it: "[" + items + "]".
std::string inner_text(const DataType::List& l) {
  std::string out = "[";
  for (std::size_t i = 0; i < l.size(); ++i) {
    if (i) out += ", ";
    l[i].append_display(out);
  }
  out += "]";
  return out;
}

// Hands back the list inside the argument rather than a copy, so that callers can move its items
// out.
Checked<DataType::List*> expect_list(DataType& v) {
  if (!v.is<DataType::List>())
    return std::unexpected(invalid_params(fmt::format("Expected function parameter of type List, got {}", v.fmt_display())));
  return &v.as_list();
}

}  // namespace

QueryError invalid_params(std::string message) {
  return QueryError::make(QueryErrorKind::InvalidFunctionParameters, std::move(message));
}

// The count must match exactly; functions with optional arguments test their own range.
Checked<void> validate_arg_count(std::size_t got, std::size_t expected) {
  if (got == expected) return {};
  return std::unexpected(invalid_params(fmt::format("Expected {} parameters in function, got {}", expected, got)));
}

// On success the string is moved out and the argument is spent; on a type error it is left
// untouched, so the message can still show it.
Checked<std::string> expect_string(DataType& v) {
  if (!v.is<std::string>())
    return std::unexpected(
        invalid_params(fmt::format("Expected function parameter of type String, list contains {}", v.fmt_display())));
  return std::get<std::string>(std::move(v.value));
}

Checked<double> expect_number(const DataType& v) {
  if (!v.is<double>())
    return std::unexpected(invalid_params(fmt::format("Expected function parameter of type Number, got {}", v.fmt_display())));
  return v.as_number();
}

// Items are taken one by one, so when a later item is not a string the earlier ones have already
// been moved out of the list.
Checked<std::vector<std::string>> expect_string_list(DataType& v) {
  auto l = expect_list(v);
  if (!l) return std::unexpected(std::move(l.error()));
  std::vector<std::string> out;
  out.reserve((*l)->size());
  for (auto& item : **l) {
    auto s = expect_string(item);
    if (!s) return std::unexpected(std::move(s.error()));
    out.push_back(std::move(*s));
  }
  return out;
}

// Checks each item but changes nothing, and accepts an empty list. The returned pointer borrows
// from the argument.
Checked<const DataType::List*> expect_event_list_ref(const DataType& v) {
  if (!v.is<DataType::List>())
    return std::unexpected(invalid_params(fmt::format("Expected function parameter of type List, got {}", v.fmt_display())));
  for (const auto& item : v.as_list()) {
    if (!item.is_event())
      return std::unexpected(invalid_params(
          fmt::format("Expected function parameter of type List of Events, list contains {}", item.fmt_display())));
  }
  return &v.as_list();
}

// The whole list is checked before the first event is taken, so a list that fails stays intact.
Checked<std::vector<tm_models::Event>> expect_event_list(DataType& v) {
  auto l = expect_event_list_ref(v);
  if (!l) return std::unexpected(std::move(l.error()));
  std::vector<tm_models::Event> out;
  out.reserve((*l)->size());
  for (auto& item : v.as_list()) out.push_back(item.take_event());
  return out;
}

// Converts each item to JSON and consumes it; the first item that cannot be converted ends the
// call with its error.
Checked<std::vector<tm_models::Json>> expect_value_list(DataType& v) {
  auto l = expect_list(v);
  if (!l) return std::unexpected(std::move(l.error()));
  std::vector<tm_models::Json> out;
  out.reserve((*l)->size());
  for (auto& item : **l) {
    auto j = DataType::to_json_value(std::move(item));
    if (!j) return std::unexpected(std::move(j.error()));
    out.push_back(std::move(*j));
  }
  return out;
}

// Reads the dict without changing it, so strings are copied out of it. The optional fields may be
// absent, but one that is present with the wrong type is an error, not a fallback to the default.
Checked<tm_transform::Rule> parse_rule(const DataType& v) {
  if (!v.is<DataType::Dict>())
    return std::unexpected(invalid_params(fmt::format("Expected rule dict, got {}", v.fmt_display())));
  const auto& d = v.as_dict();
  const DataType* type = dict_get(d, "type");
  if (!type) return std::unexpected(invalid_params("rule does not have a type"));
  if (!type->is<std::string>()) return std::unexpected(invalid_params("rule type is not a string"));
  const std::string& t = type->as_string();
  // Returns before the other fields are looked at, so a "none" rule may carry a malformed regex or
  // select_keys without failing.
  if (t == "none") return tm_transform::Rule::none();
  if (t != "regex") return std::unexpected(invalid_params(fmt::format("Unknown rule type '{}'", t)));

  const DataType* regex = dict_get(d, "regex");
  if (!regex) return std::unexpected(invalid_params("regex rule is missing the 'regex' field"));
  if (!regex->is<std::string>())
    return std::unexpected(invalid_params("the regex field of the regex rule is not a string"));
  bool ignore_case = false;
  if (const DataType* ic = dict_get(d, "ignore_case")) {
    if (!ic->is<bool>()) return std::unexpected(invalid_params("the ignore_case field of the regex rule is not a bool"));
    ignore_case = ic->as_bool();
  }
  std::optional<std::vector<std::string>> select_keys;
  if (const DataType* sk = dict_get(d, "select_keys")) {
    if (!sk->is<DataType::List>())
      return std::unexpected(invalid_params("the select_keys field of the regex rule is not a list"));
    // Created even when the list turns out empty, which keeps an empty select_keys distinct from
    // an absent one.
    select_keys.emplace();
    for (const auto& key : sk->as_list()) {
      if (!key.is<std::string>())
        return std::unexpected(invalid_params("the select_keys field of the regex rule must contain only strings"));
      select_keys->push_back(key.as_string());
    }
  }
  const std::string& pattern = regex->as_string();
  // The pattern is only a reference into the dict, so it is still there for the error message if
  // compiling fails.
  auto rule = tm_transform::RegexRule::create(pattern, ignore_case, std::move(select_keys));
  if (!rule)
    return std::unexpected(
        regex_compile_error(fmt::format("Failed to compile regex string '{}': '{}", pattern, rule.error().to_string())));
  return tm_transform::Rule::regex(std::move(*rule));
}

// Gives no priority for a value that is not a dict instead of an error; expect_rules calls
// parse_rule next, and that reports the wrong type.
Checked<std::optional<std::int64_t>> parse_rule_priority(const DataType& v) {
  if (!v.is<DataType::Dict>()) return std::optional<std::int64_t>();
  const auto& d = v.as_dict();
  const DataType* p = dict_get(d, "priority");
  // The second name counts only when the first is absent: a "priority" of the wrong type is an
  // error even beside a valid "weight".
  if (!p) p = dict_get(d, "weight");
  if (!p) return std::optional<std::int64_t>();
  if (!p->is<double>()) return std::unexpected(invalid_params("priority/weight must be an integer"));
  const double x = p->as_number();
  if (!std::isfinite(x)) return std::unexpected(invalid_params("priority/weight must be a finite integer"));
  // Cut towards zero, saturating at the 64-bit range.
  std::int64_t n;
  // The bounds are exactly 2^63 and -2^63 as doubles; casting a value outside the 64-bit range
  // would be undefined, so those cases are settled before the cast.
  if (x >= 9223372036854775808.0) n = std::numeric_limits<std::int64_t>::max();
  else if (x <= -9223372036854775808.0) n = std::numeric_limits<std::int64_t>::min();
  else n = static_cast<std::int64_t>(x);
  // Converting back exposes any change: 2.5 was cut to 2 and is refused, and 1e19 was saturated
  // and is refused too. Exactly 2^63 passes as the largest integer, because that integer rounds to
  // 2^63 as a double.
  if (static_cast<double>(n) != x) return std::unexpected(invalid_params("priority/weight must be an integer"));
  return std::optional<std::int64_t>(n);
}

namespace {

// The shared walk of both rule lists: each element must be a non-empty list
// holding a head (path or tag) and a rule dict.
template <class Record, class Head>
Checked<std::vector<Record>> expect_rules(DataType& v, std::string_view what, Head read_head, bool with_priority) {
  auto l = expect_list(v);
  if (!l) return std::unexpected(std::move(l.error()));
  std::vector<Record> out;
  out.reserve((*l)->size());
  for (auto& element : **l) {
    if (!element.is<DataType::List>())
      return std::unexpected(invalid_params(fmt::format(
          "Expected function parameter of type list of ({}, rule) tuples, got {}", what, element.fmt_display())));
    auto& inner = element.as_list();
    auto contains_error = [&] {
      return invalid_params(fmt::format("Expected function parameter of type list of ({}, rule) tuples, list contains {}",
                                        what, inner_text(inner)));
    };
    // Must come before the head is read, since inner[0] does not exist in an empty list.
    if (inner.empty()) return std::unexpected(contains_error());
    // The message of a short element shows it whole, so check the length
    // before the head is taken out of it.
    const bool short_element = inner.size() < 2;
    // Rendered only for a short element, so well-formed rules do not pay for building the text.
    const std::string short_text = short_element ? inner_text(inner) : std::string();
    // A bad head is reported ahead of a missing rule: for tags, the element [5] fails because 5 is
    // not a string, not because of its length.
    auto head = read_head(inner[0]);
    if (!head) return std::unexpected(std::move(head.error()));
    if (short_element)
      return std::unexpected(invalid_params(fmt::format(
          "Expected function parameter of type list of ({}, rule) tuples, list contains {}", what, short_text)));
    std::optional<std::int64_t> priority;
    if (with_priority) {
      // Parsed before the rule, so a rule with both a bad priority and a bad regex reports the
      // priority.
      auto p = parse_rule_priority(inner[1]);
      if (!p) return std::unexpected(std::move(p.error()));
      priority = *p;
    }
    auto rule = parse_rule(inner[1]);
    if (!rule) return std::unexpected(std::move(rule.error()));
    // The records are built from different members, and a plain if would have to compile both
    // forms for each type.
    if constexpr (std::is_same_v<Record, tm_transform::CategoryRule>) {
      out.push_back(Record{priority, std::move(*head), std::move(*rule)});
    } else {
      out.push_back(Record{std::move(*head), std::move(*rule)});
    }
  }
  return out;
}

}  // namespace

// The head is a list of strings, the category path, as in [["Work", "Code"], {"type": "none"}].
Checked<std::vector<tm_transform::CategoryRule>> expect_category_rules(DataType& v) {
  return expect_rules<tm_transform::CategoryRule>(
      v, "category", [](DataType& head) { return expect_string_list(head); }, true);
}

// The head is a single string. Priorities are not read here, so a "priority" field in a tag's rule
// dict has no effect, even when malformed.
Checked<std::vector<tm_transform::TagRule>> expect_tag_rules(DataType& v) {
  return expect_rules<tm_transform::TagRule>(v, "tag", [](DataType& head) { return expect_string(head); }, false);
}

}  // namespace tm_query
