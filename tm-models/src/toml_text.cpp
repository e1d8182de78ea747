/*
 * Appends text to a buffer as a quoted TOML string, escaping quotes, backslashes and control
 * characters.
 */
#include "tm_models/toml_text.hpp"

#include <fmt/format.h>

namespace tm_models {

void append_toml_string(std::string& out, std::string_view s) {
  out.push_back('"');
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    switch (ch) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20 || c == 0x7F) out += fmt::format("\\u{:04X}", c);
        else out.push_back(ch);
    }
  }
  out.push_back('"');
}

}  // namespace tm_models
