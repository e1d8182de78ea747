// Diagnostic texts shared by values, tokens and errors. Pure functions, safe
// on any thread.
#pragma once

#include <string>
#include <string_view>

namespace tm_query {

// Appends `s` in double quotes with backslash escapes: \\ \" \n \r \t \0,
// and \u{hex} for every other character that is not printable (controls,
// format, surrogate, private-use, unassigned, line/paragraph separators,
// spaces other than U+0020) and for combining (grapheme-extending) marks.
// Bytes that are not valid UTF-8 are written as U+FFFD.
void append_debug_quoted(std::string& out, std::string_view s);
std::string debug_quoted(std::string_view s);

// A double as a token shows it: shortest round-trip digits, ".0" on whole
// values ("1.0", "-0.0"), exponent form for magnitudes >= 1e16 or non-zero
// below 1e-4 ("1e16", "1.5e-5"); "NaN", "inf", "-inf".
void append_number_debug(std::string& out, double x);

}  // namespace tm_query
