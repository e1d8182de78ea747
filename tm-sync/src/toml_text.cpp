#include "toml_text.hpp"

#include <sstream>

#include <fmt/format.h>

#include "tm_models/json.hpp"

namespace tm_sync {
namespace {

ToolError located(const tm_env::toml11::source_region& at, std::string_view what) {
  return ToolError::passed_up(fmt::format("TOML parse error at line {}, column {}: {}", at.begin.line, at.begin.column,
                                          what));
}

}  // namespace

std::expected<tm_env::toml11::table, ToolError> parse_toml(std::string_view text) {
  try {
    return tm_env::toml11::parse(text);
  } catch (const tm_env::toml11::parse_error& e) {
    return std::unexpected(located(e.source(), e.description()));
  }
}

std::string describe_toml_value(const tm_env::toml11::node& value) {
  using tm_env::toml11::node_type;
  switch (value.type()) {
    case node_type::string:
      return "string " + tm_models::debug_quoted(*value.value<std::string>());
    case node_type::integer:
      return fmt::format("integer `{}`", *value.value<std::int64_t>());
    case node_type::floating_point:
      return fmt::format("floating point `{}`", *value.value<double>());
    case node_type::boolean:
      return fmt::format("boolean `{}`", *value.value<bool>() ? "true" : "false");
    case node_type::table:
      return "map";
    case node_type::array:
      return "sequence";
    default:
      return "datetime";
  }
}

ToolError toml_type_error(const tm_env::toml11::node& value, std::string_view expected) {
  return located(value.source(), fmt::format("invalid type: {}, expected {}", describe_toml_value(value), expected));
}

}  // namespace tm_sync
