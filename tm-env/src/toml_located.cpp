/*
 * Parses TOML text into a table and turns toml11's parse_error exception into an error text that
 * gives the line and column where the fault begins.
 */
#include "tm_env/toml_located.hpp"

#include <fmt/format.h>

namespace tm_env {

std::string toml_located_text(const toml11::source_region& at, std::string_view what) {
  return fmt::format("TOML parse error at line {}, column {}: {}", at.begin.line, at.begin.column, what);
}

std::expected<toml11::table, std::string> parse_toml_located(std::string_view text) {
  try {
    return toml11::parse(text);
  } catch (const toml11::parse_error& e) {
    return std::unexpected(toml_located_text(e.source(), e.description()));
  }
}

}  // namespace tm_env
