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
// column {}: invalid type: {what the value is}, expected {expected}", the
// value described as every program describes it
// (tm_models::describe_toml_value). Pure.
ToolError toml_type_error(const tm_env::toml11::node& value, std::string_view expected);

}  // namespace tm_sync
