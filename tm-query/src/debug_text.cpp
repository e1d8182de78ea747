/*
 * Writes strings and numbers in the debug form used by query messages, with numbers in plain or
 * scientific notation depending on their size.
 */
#include "tm_query/debug_text.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "tm_models/number_text.hpp"
#include "tm_transform/subwatcher.hpp"

namespace tm_query {

// The same escapes as the transforms' messages use.
void append_debug_quoted(std::string& out, std::string_view s) { out += tm_transform::quoted_text(s); }

std::string debug_quoted(std::string_view s) {
  std::string out;
  append_debug_quoted(out, s);
  return out;
}

void append_number_debug(std::string& out, double x) {
  if (std::isnan(x)) {
    out += "NaN";
    return;
  }
  if (std::isinf(x)) {
    out += x < 0 ? "-inf" : "inf";
    return;
  }
  const double m = std::fabs(x);
  // Zero is excluded because it would pass the test for small numbers; it is written as 0.0.
  if (m != 0 && (m < 1e-4 || m >= 1e16)) {
    // Shortest digits in scientific form ("1.5e-05"), rewritten without the
    // exponent's padding and plus sign.
    char buf[40];
    const auto r = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific);
    std::string_view t(buf, static_cast<std::size_t>(r.ptr - buf));
    const auto e = t.find('e');
    out.append(t.substr(0, e));
    out.push_back('e');
    // Parsing drops the sign and padding: "1e+16" becomes 1e16 and "1.5e-05" becomes 1.5e-5. The
    // copy supplies the terminating null that `atoi` needs.
    const int exp = std::atoi(std::string(t.substr(e + 1)).c_str());
    tm_models::append_i64(out, exp);
    return;
  }
  const std::string plain = tm_models::f64_plain(x);
  out += plain;
  // Whole numbers still show as floats: 3 gives 3.0.
  if (plain.find('.') == std::string::npos) out += ".0";
}

}  // namespace tm_query
