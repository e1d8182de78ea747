// The host-name rule of bucket creation: no whitespace in a posted host name,
// and the escaped form in which the refusal shows the name.
#pragma once

#include <string>
#include <string_view>

namespace tm_server::endpoints {

// True when the UTF-8 text holds a character with the Unicode White_Space
// property (U+0009..U+000D, U+0020, U+0085, U+00A0, U+1680, U+2000..U+200A,
// U+2028, U+2029, U+202F, U+205F, U+3000). Invalid bytes are not whitespace.
// Pure.
bool has_unicode_whitespace(std::string_view text);

// The text as an escaped literal: in double quotes; '\\' and '"' preceded by
// a backslash; tab, CR, LF and NUL as \t, \r, \n, \0; control and format
// characters, line and paragraph separators and space separators other than
// U+0020 as \u{hex} (lower case, no leading zeros); the rest unchanged. Pure.
std::string escaped_literal(std::string_view text);

}  // namespace tm_server::endpoints
