/*
 * Pins down the text that f64_short and f64_plain give for doubles. The short form keeps a
 * fraction on whole numbers and turns to an exponent for very large and very small values, while
 * the plain form writes every digit out and drops a zero fraction. Fixed tables cover the layout,
 * and a seeded random run holds the short form against std::to_chars for its digits and
 * std::strtod for its value.
 */
#include "tm_models/number_text.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <random>
#include <string>
#include <limits>

#include <gtest/gtest.h>

namespace tm_models {
namespace {

TEST(NumberText, ShortestLayout) {
  struct Case { double in; const char* out; };
  // The cases sit on both sides of the layout switches: 0.00001 and 1e15 are still written out,
  // 1e-6 and 1e16 take an exponent. Negative zero keeps its sign.
  const Case cases[] = {
      {5.0, "5.0"},        {0.25, "0.25"},   {90.5, "90.5"},       {0.0001, "0.0001"},
      {-1.5, "-1.5"},      {0.0, "0.0"},     {-0.0, "-0.0"},       {1e-9, "1e-9"},
      {2.5e-7, "2.5e-7"},  {0.00001, "0.00001"}, {1e-6, "1e-6"},   {1e16, "1e16"},
      {1e15, "1000000000000000.0"}, {1.5e300, "1.5e300"},          {123456.789, "123456.789"},
      {0.1 + 0.2, "0.30000000000000004"}, {9223372036.854776, "9223372036.854776"},
  };
  for (const auto& c : cases) EXPECT_EQ(f64_short(c.in), c.out);
  EXPECT_EQ(f64_short(std::numeric_limits<double>::infinity()), "inf");
  EXPECT_EQ(f64_short(std::nan("")), "NaN");
}

// The digits of the shortest form are the library's shortest round-trip
// digits, over the short decimals durations mostly are and over arbitrary
// doubles on both sides of 2^20.
TEST(NumberText, ShortestDigitsAreTheLibrarys) {
  auto digits_of = [](std::string_view text) {
    std::string d;
    // Cutting at 'e' keeps the exponent's digits out of the comparison; without an 'e', find gives
    // npos and the whole text is read.
    for (char c : text.substr(0, text.find('e')))
      if (c >= '0' && c <= '9') d.push_back(c);
    // For zero there is no nonzero digit, so npos is cut down to the size and both sides compare
    // as empty strings.
    d.erase(0, std::min(d.find_first_not_of('0'), d.size()));
    while (d.size() > 1 && d.back() == '0') d.pop_back();
    return d;
  };
  auto check = [&](double x) {
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific);
    // to_chars writes no terminating null, so the length has to come from r.ptr.
    const std::string want = digits_of(std::string_view(buf, static_cast<std::size_t>(r.ptr - buf)));
    const std::string ours = f64_short(x);
    EXPECT_EQ(digits_of(ours), want) << ours;
    // The digit comparison ignores sign, point and exponent; reading the text back catches a value
    // with the right digits at the wrong scale.
    EXPECT_EQ(std::strtod(ours.c_str(), nullptr), x) << ours;
  };
  // The fixed seed gives the same values on every run, so a failure can be repeated.
  std::mt19937_64 gen(20240501);
  for (int i = 0; i < 20000; ++i) {
    const std::uint64_t u = gen();
    check(static_cast<double>(u % 100'000'000) / 1000.0);       // up to three decimals
    check(static_cast<double>(u % 2'000'000'000'000) / 1e9);     // up to nine, near 2^20 and beyond
    check(static_cast<double>(u % 1'048'577) + 0.5);             // both sides of 2^20
    // The shift leaves 53 bits, which a double holds exactly, and ldexp then only scales them, by
    // 2^-72 up to 2^-33.
    check(std::ldexp(static_cast<double>(u >> 11), -52 + static_cast<int>(u % 40) - 20));  // any bits
  }
  for (double x : {1048575.999999999, 1048576.0, 1048575.5, 0.1, 0.3, 1e-9, 123.456789012, 999999.9999999})
    check(x);
}

TEST(NumberText, PlainLayoutNeverUsesAnExponent) {
  struct Case { double in; const char* out; };
  // 1e21 is beyond any 64-bit integer, so the plain form cannot be made by a cast to one.
  const Case cases[] = {
      {1e10, "10000000000"}, {5.0, "5"}, {0.5, "0.5"}, {1.5e-7, "0.00000015"},
      {-2.0, "-2"},          {1e21, "1000000000000000000000"}, {0.0, "0"},
  };
  for (const auto& c : cases) EXPECT_EQ(f64_plain(c.in), c.out);
  EXPECT_EQ(f64_plain(-std::numeric_limits<double>::infinity()), "-inf");
}

}  // namespace
}  // namespace tm_models
