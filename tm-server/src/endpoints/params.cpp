#include "tm_server/endpoints/params.hpp"

#include <charconv>
#include <cmath>
#include <limits>
#include "tm_platform/ascii.hpp"

namespace tm_server::endpoints {
namespace {

bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

}  // namespace

std::optional<std::int64_t> parse_i64_param(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (!all_digits(text)) return std::nullopt;
  // Accumulate as a negative number so that the minimum fits.
  std::int64_t v = 0;
  for (char c : text) {
    int d = c - '0';
    if (v < (std::numeric_limits<std::int64_t>::min() + d) / 10) return std::nullopt;
    v = v * 10 - d;
  }
  if (negative) return v;
  if (v == std::numeric_limits<std::int64_t>::min()) return std::nullopt;
  return -v;
}

std::optional<std::uint64_t> parse_u64_param(std::string_view text) {
  if (!text.empty() && text[0] == '+') text.remove_prefix(1);
  if (!all_digits(text)) return std::nullopt;
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || p != text.data() + text.size()) return std::nullopt;
  return v;
}

std::optional<double> parse_f64_param(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text.empty() || text[0] == '+' || text[0] == '-') return std::nullopt;
  double v = 0;
  if (tm_platform::ascii_iequals(text, "inf") || tm_platform::ascii_iequals(text, "infinity")) {
    v = std::numeric_limits<double>::infinity();
  } else if (tm_platform::ascii_iequals(text, "nan")) {
    v = std::numeric_limits<double>::quiet_NaN();
  } else {
    // Digits with an optional point and exponent only: from_chars alone
    // would also take "inf"-like words and hex forms we handle above.
    for (char c : text)
      if (!((c >= '0' && c <= '9') || c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-'))
        return std::nullopt;
    auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v, std::chars_format::general);
    if (p != text.data() + text.size()) return std::nullopt;
    // Out of range: from_chars leaves v alone; the decimal still means a
    // number, which reads as the nearest infinity or zero.
    if (ec == std::errc::result_out_of_range) {
      bool tiny = false;
      auto e = text.find_first_of("eE");
      if (e != std::string_view::npos && e + 1 < text.size() && text[e + 1] == '-') tiny = true;
      v = tiny ? 0.0 : std::numeric_limits<double>::infinity();
    } else if (ec != std::errc()) {
      return std::nullopt;
    }
  }
  return negative ? -v : v;
}

}  // namespace tm_server::endpoints
