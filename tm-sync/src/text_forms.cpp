/*
 * Turns raw bytes and paths into one-line forms for messages, and tests file names for the
 * database extension. Paths are taken as native bytes and go through the lossy UTF-8 step first,
 * because the escaping works on text.
 */
#include "text_forms.hpp"

#include "tm_models/json.hpp"
#include "tm_platform/utf8.hpp"

namespace tm_sync {

std::string plain_text(std::string_view bytes) { return tm_models::escape_controls(tm_platform::utf8_lossy(bytes)); }

std::string plain_path(const std::filesystem::path& path) { return plain_text(path.native()); }

std::string quoted_path(const std::filesystem::path& path) {
  // Skips plain_text because debug_quoted escapes control characters itself; doing both would
  // double the backslashes.
  return tm_models::debug_quoted(tm_platform::utf8_lossy(path.native()));
}

std::string bracket_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    out += items[i];
  }
  out += "]";
  return out;
}

bool has_db_extension(std::string_view file_name) {
  auto dot = file_name.rfind('.');
  return dot != std::string_view::npos && dot != 0 && file_name.substr(dot + 1) == "db";
}

}  // namespace tm_sync
