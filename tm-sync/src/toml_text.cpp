#include "toml_text.hpp"

#include <fmt/format.h>

#include "tm_models/toml_text.hpp"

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

ToolError toml_type_error(const tm_env::toml11::node& value, std::string_view expected) {
  return located(value.source(),
                 fmt::format("invalid type: {}, expected {}", tm_models::describe_toml_value(value), expected));
}

}  // namespace tm_sync
