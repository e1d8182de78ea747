// ASCII-only case helpers: bytes outside A-Z and a-z are left alone, so they
// are safe on UTF-8 text and never depend on the locale. Thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace tm_platform {

constexpr char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

constexpr bool ascii_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// `s` with A-Z replaced by a-z.
std::string ascii_lowered(std::string s);

// True when `a` and `b` are equal ignoring ASCII case.
bool ascii_iequals(std::string_view a, std::string_view b);

}  // namespace tm_platform
