// The user's category rules as the server setting "classes" holds them, and
// their strict reader.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tm_models/json.hpp"

namespace tm_notify {

// How events are matched to a category; passed on to the server's
// categorising function as it is.
struct CategorySpec {
  std::string type;  // required
  std::string regex;
  bool ignore_case = false;

  friend bool operator==(const CategorySpec&, const CategorySpec&) = default;
};

struct ClassSetting {
  std::optional<std::int32_t> id;  // given by the rule editor; not used
  std::vector<std::string> name;   // the category path, top level first
  CategorySpec rule;
  std::optional<tm_models::Json> data;  // free-form; absent or null: none

  friend bool operator==(const ClassSetting& a, const ClassSetting& b) {
    return a.id == b.id && a.name == b.name && a.rule == b.rule && a.data.has_value() == b.data.has_value() &&
           (!a.data || tm_models::json_equal(*a.data, *b.data));
  }
};

// Reads a JSON text that must be an array of rules. Each rule is an object
// (unknown keys ignored; a repeated key is "duplicate field", a missing
// required one "missing field") or an array of its values in field order
// (id, name, rule, optionally data; type, optionally regex and ignore_case).
// id is an integer that fits 32 signed bits or null; name an array of texts;
// type and regex texts, ignore_case a boolean, never null. Errors carry the
// position. Pure.
std::expected<std::vector<ClassSetting>, tm_models::JsonError> read_classes(std::string_view text);

// The same for a value already parsed (the settings call's result); errors
// have no position. Pure.
std::expected<std::vector<ClassSetting>, tm_models::JsonError> classes_from_value(const tm_models::Json& value);

}  // namespace tm_notify
