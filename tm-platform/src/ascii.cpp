/*
 * Lowers and compares text byte by byte through ascii_lower.
 */
#include "tm_platform/ascii.hpp"

namespace tm_platform {

std::string ascii_lowered(std::string s) {
  for (char& c : s) c = ascii_lower(c);
  return s;
}

bool ascii_iequals(std::string_view a, std::string_view b) {
  // Must precede the loop, which indexes b up to a's length.
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  return true;
}

}  // namespace tm_platform
