#include "tm_models/number_text.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>

namespace tm_models {
namespace {

// Shortest decimal digits of |x| (no leading zeros) and the exponent `point`
// such that |x| = 0.DIGITS * 10^point.
struct Digits {
  char d[32];
  int n = 0;
};

// The digits of a positive x below 2^20 that at most nine decimals give
// back exactly (durations mostly are): the fewest decimals k for which
// round(x * 10^k) / 10^k is x. Below 2^20 the doubles lie close enough that
// at most one decimal of k places gives x back and the rounded product is
// that one, so these are exactly the shortest round-trip digits. False when
// x is not such a number.
bool short_decimal_digits(double x, Digits& digits, int& point) {
  static constexpr double kPow10[] = {1e0, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8, 1e9};
  if (!(x > 0 && x < 1048576.0)) return false;
  for (int k = 0; k <= 9; ++k) {
    const double m = std::nearbyint(x * kPow10[k]);
    if (m / kPow10[k] != x) continue;
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, static_cast<std::uint64_t>(m));
    const int len = static_cast<int>(r.ptr - buf);
    int n = len;
    while (n > 1 && buf[n - 1] == '0') --n;
    for (int i = 0; i < n; ++i) digits.d[i] = buf[i];
    digits.n = n;
    point = len - k;
    return true;
  }
  return false;
}

void shortest_digits(double x, Digits& digits, int& point) {
  if (short_decimal_digits(std::fabs(x), digits, point)) return;
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, std::fabs(x), std::chars_format::scientific);
  std::string_view s(buf, static_cast<std::size_t>(res.ptr - buf));
  auto e = s.find('e');
  int exp = 0;
  std::from_chars(s.data() + e + (s[e + 1] == '+' ? 2 : 1), s.data() + s.size(), exp);
  digits.n = 0;
  for (std::size_t i = 0; i < e; ++i) {
    if (s[i] != '.') digits.d[digits.n++] = s[i];
  }
  while (digits.n > 1 && digits.d[digits.n - 1] == '0') --digits.n;
  point = exp + 1;
}

bool non_finite(std::string& out, double x) {
  if (std::isnan(x)) {
    out += "NaN";
    return true;
  }
  if (std::isinf(x)) {
    out += x < 0 ? "-inf" : "inf";
    return true;
  }
  return false;
}

}  // namespace

void append_f64_short(std::string& out, double x) {
  if (non_finite(out, x)) return;
  if (std::signbit(x)) out.push_back('-');
  if (x == 0) {
    out += "0.0";
    return;
  }
  Digits dg;
  int kk;
  shortest_digits(x, dg, kk);
  std::string_view d(dg.d, static_cast<std::size_t>(dg.n));
  const int n = dg.n;
  const int k = kk - n;
  if (k >= 0 && kk <= 16) {
    out += d;
    out.append(static_cast<std::size_t>(k), '0');
    out += ".0";
  } else if (kk > 0 && kk <= 16) {
    out.append(d.substr(0, static_cast<std::size_t>(kk)));
    out.push_back('.');
    out.append(d.substr(static_cast<std::size_t>(kk)));
  } else if (kk > -5 && kk <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += d;
  } else {
    out.push_back(d[0]);
    if (n > 1) {
      out.push_back('.');
      out.append(d.substr(1));
    }
    out.push_back('e');
    append_i64(out, kk - 1);
  }
}

std::string f64_short(double x) {
  std::string s;
  append_f64_short(s, x);
  return s;
}

std::string f64_plain(double x) {
  std::string out;
  if (non_finite(out, x)) return out;
  if (std::signbit(x)) out.push_back('-');
  if (x == 0) return out + "0";
  Digits dg;
  int kk;
  shortest_digits(x, dg, kk);
  std::string_view d(dg.d, static_cast<std::size_t>(dg.n));
  const int n = dg.n;
  if (kk <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += d;
  } else if (kk >= n) {
    out += d;
    out.append(static_cast<std::size_t>(kk - n), '0');
  } else {
    out.append(d.substr(0, static_cast<std::size_t>(kk)));
    out.push_back('.');
    out.append(d.substr(static_cast<std::size_t>(kk)));
  }
  return out;
}

void append_i64(std::string& out, long long v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void append_u64(std::string& out, unsigned long long v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

}  // namespace tm_models
