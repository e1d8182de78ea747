/*
 * Parses TOML and reports its errors as ToolError values. Both kinds of error arrive as finished
 * one-line text, so they use passed_up, which keeps them unquoted after "Error: ".
 */
#include "toml_text.hpp"

#include <fmt/format.h>

#include "tm_env/toml_located.hpp"
#include "tm_models/toml_text.hpp"

namespace tm_sync {
namespace {

ToolError located(const tm_env::toml11::source_region& at, std::string_view what) {
  return ToolError::passed_up(tm_env::toml_located_text(at, what));
}

}  // namespace

std::expected<tm_env::toml11::table, ToolError> parse_toml(std::string_view text) {
  auto doc = tm_env::parse_toml_located(text);
  if (!doc) return std::unexpected(ToolError::passed_up(std::move(doc.error())));
  return std::move(*doc);
}

// The position comes from the node itself, so the node must stem from parsed text for the line and
// column to mean anything.
ToolError toml_type_error(const tm_env::toml11::node& value, std::string_view expected) {
  return located(value.source(),
                 fmt::format("invalid type: {}, expected {}", tm_models::describe_toml_value(value), expected));
}

}  // namespace tm_sync
