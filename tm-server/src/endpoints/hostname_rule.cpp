/*
 * Tests UTF-8 text for Unicode white space and renders it as a quoted, escaped literal. Both
 * functions walk the text through `next_code_point`, which moves the index forward itself.
 */
#include "tm_server/endpoints/hostname_rule.hpp"

#include <fmt/format.h>
#include <unicode/uchar.h>

#include <cstdint>

namespace tm_server::endpoints {
namespace {

// Decodes one code point at `i` (advancing it); an invalid byte gives
// U+FFFD and advances by one.
char32_t next_code_point(std::string_view s, std::size_t& i) {
  auto b = static_cast<unsigned char>(s[i]);
  // The lead byte gives the length: 0xe2 means 3. A stray continuation byte gives 0 and is treated
  // as invalid.
  int len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xe ? 3 : (b >> 3) == 0x1e ? 4 : 0;
  if (len == 0 || i + len > s.size()) {
    ++i;
    return 0xfffd;
  }
  char32_t cp = len == 1 ? b : len == 2 ? (b & 0x1f) : len == 3 ? (b & 0x0f) : (b & 0x07);
  for (int k = 1; k < len; ++k) {
    auto c = static_cast<unsigned char>(s[i + k]);
    if ((c & 0xc0) != 0x80) {
      // Skips only the lead byte, so the rest is looked at afresh: in E2 20 41 the space is still
      // found.
      ++i;
      return 0xfffd;
    }
    // Each further byte adds six bits: C2 A0 gives 0x02, then 0xa0.
    cp = (cp << 6) | (c & 0x3f);
  }
  i += len;
  return cp;
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f || c == 0x3000;
}

bool needs_unicode_escape(char32_t c) {
  // The plain space is in the separator category below and would otherwise be escaped.
  if (c == 0x20) return false;
  switch (u_charType(static_cast<UChar32>(c))) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_SPACE_SEPARATOR:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
      return true;
    default:
      return false;
  }
}

}  // namespace

bool has_unicode_whitespace(std::string_view text) {
  for (std::size_t i = 0; i < text.size();)
    if (is_white_space(next_code_point(text, i))) return true;
  return false;
}

std::string escaped_literal(std::string_view text) {
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size();) {
    // Kept so that the original bytes are copied; an invalid byte goes out unchanged, not as
    // U+FFFD.
    std::size_t start = i;
    char32_t c = next_code_point(text, i);
    switch (c) {
      case '\t': out += "\\t"; continue;
      case '\r': out += "\\r"; continue;
      case '\n': out += "\\n"; continue;
      case '\0': out += "\\0"; continue;
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      default: break;
    }
    if (needs_unicode_escape(c))
      out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c));
    else
      out.append(text.substr(start, i - start));
  }
  out += '"';
  return out;
}

}  // namespace tm_server::endpoints
