/*
 * Checks UTF-8 and turns arbitrary bytes into valid or printable text. The public functions step
 * through the input by the length valid_len gives, and differ in what they do when it is 0:
 * is_valid_utf8 stops, utf8_lossy inserts U+FFFD, and log_safe_text writes the byte as a hex
 * escape.
 */
#include "tm_platform/utf8.hpp"

#include <cstdint>

#include <fmt/format.h>

namespace tm_platform {
namespace {

// Length of the valid sequence at s[i], or 0 when it is invalid.
std::size_t valid_len(std::string_view s, std::size_t i) {
  // i must be below s.size(), since the first byte is read unchecked.
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c < 0x80) return 1;
  std::size_t n;
  std::uint32_t cp;
  // C0 and C1 could start only overlong forms, so two-byte leads begin at C2.
  if (c >= 0xC2 && c <= 0xDF) { n = 2; cp = c & 0x1F; }
  else if ((c & 0xF0) == 0xE0) { n = 3; cp = c & 0x0F; }
  else if (c >= 0xF0 && c <= 0xF4) { n = 4; cp = c & 0x07; }
  else return 0;
  if (i + n > s.size()) return 0;
  for (std::size_t k = 1; k < n; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
    // Each continuation byte adds six bits: E2 82 AC goes 0x2, 0x82, 0x20AC.
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  // Rejects overlong forms, values above U+10FFFF and surrogates; ED A0 80, for one, decodes to
  // 0xD800.
  if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) || (cp >= 0xD800 && cp <= 0xDFFF))
    return 0;
  return n;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size();) {
    std::size_t n = valid_len(bytes, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    std::size_t n = valid_len(bytes, i);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      // Skip the maximal prefix of a sequence that could have been valid.
      std::size_t k = i + 1;
      while (k < bytes.size() && k < i + 4 && (static_cast<unsigned char>(bytes[k]) & 0xC0) == 0x80) ++k;
      i = k;
    } else {
      out.append(bytes.substr(i, n));
      i += n;
    }
  }
  return out;
}

std::string log_safe_text(std::string_view bytes) {
  std::size_t i = 0;
  while (i < bytes.size() && static_cast<unsigned char>(bytes[i]) >= 0x20 && static_cast<unsigned char>(bytes[i]) < 0x7f)
    ++i;
  // Printable ASCII needs no escaping and is returned as it is.
  if (i == bytes.size()) return std::string(bytes);
  std::string out(bytes.substr(0, i));
  while (i < bytes.size()) {
    const auto c = static_cast<unsigned char>(bytes[i]);
    std::size_t n = valid_len(bytes, i);
    if (n == 0) {
      fmt::format_to(std::back_inserter(out), "\\x{{{:02x}}}", c);
      ++i;
      continue;
    }
    if (c == '\n') out += "\\n";
    else if (c == '\r') out += "\\r";
    else if (c == '\t') out += "\\t";
    else if (c < 0x20 || c == 0x7f) fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", c);
    else if (c == 0xc2 && static_cast<unsigned char>(bytes[i + 1]) < 0xa0)  // C1 controls, U+0080..U+009F
      fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", static_cast<unsigned char>(bytes[i + 1]));
    else out.append(bytes.substr(i, n));
    i += n;
  }
  return out;
}

}  // namespace tm_platform
