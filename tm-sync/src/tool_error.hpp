// The error that ends a tm-sync run: its text and the form written after
// "Error: " (a message in double quotes with backslash escapes; an error from
// the system or the TOML reader as its own one-line text).
#pragma once

#include <string>

#include "tm_models/json.hpp"

namespace tm_sync {

struct ToolError {
  std::string text;
  std::string debug;

  // One of the tool's own messages: shown quoted.
  static ToolError message(std::string text) {
    std::string quoted = tm_models::debug_quoted(text);
    return {std::move(text), std::move(quoted)};
  }
  // An error passed up from elsewhere, shown as it is.
  static ToolError passed_up(std::string text) {
    std::string same = text;
    return {std::move(text), std::move(same)};
  }
};

}  // namespace tm_sync
