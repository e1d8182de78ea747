// Whether the C library reads a TZ text as a POSIX rule, so that a rule can be
// told from a zone name it does not know (which it takes as UTC). What follows
// the first offset (the summer-time name, its offset and its rules) is the
// C library's to read, as it is for the log's timestamps.
#include <cctype>

#include "tm_platform/time_zone.hpp"

namespace tm_platform {
namespace {

bool is_alpha(char c) { return std::isalpha(static_cast<unsigned char>(c)) != 0; }
bool is_digit(char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; }

}  // namespace

bool is_posix_tz_rule(std::string_view text) {
  std::size_t i = 0;
  if (!text.empty() && text[0] == '<') {
    // <...> of letters, digits, '+' and '-', three or more of them.
    std::size_t close = text.find('>');
    if (close == std::string_view::npos || close < 4) return false;
    for (char c : text.substr(1, close - 1)) {
      if (!is_alpha(c) && !is_digit(c) && c != '+' && c != '-') return false;
    }
    i = close + 1;
  } else {
    while (i < text.size() && is_alpha(text[i])) ++i;
    if (i < 3) return false;
  }
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
  return i < text.size() && is_digit(text[i]);
}

}  // namespace tm_platform
