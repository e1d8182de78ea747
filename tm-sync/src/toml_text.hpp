// Reading TOML text for tm-sync, with the configuration reader's TOML 1.1
// copy, and the one-line form of its errors.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "tm_env/toml11.hpp"
#include "tool_error.hpp"

namespace tm_sync {

// The document, or "TOML parse error at line {}, column {}: {}". Pure.
std::expected<tm_env::toml11::table, ToolError> parse_toml(std::string_view text);

// The error for a value of the wrong kind: "TOML parse error at line {},
// column {}: invalid type: {what the value is}, expected {expected}".
ToolError toml_type_error(const tm_env::toml11::node& value, std::string_view expected);

// "string \"x\"", "integer `5`", "floating point `1.5`", "boolean `true`",
// "map", "sequence", "datetime".
std::string describe_toml_value(const tm_env::toml11::node& value);

}  // namespace tm_sync
