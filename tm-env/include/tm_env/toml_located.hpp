// The TOML 1.1 reader's document, or its error in the one-line form the
// tools print: "TOML parse error at line {}, column {}: {}".
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "tm_env/toml11.hpp"

namespace tm_env {

// Pure; thread-safe.
std::expected<toml11::table, std::string> parse_toml_located(std::string_view text);

// The same form for an error at `at`. Pure.
std::string toml_located_text(const toml11::source_region& at, std::string_view what);

}  // namespace tm_env
