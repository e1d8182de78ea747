#include "tm_models/number_text.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace tm_models {
namespace {

TEST(NumberText, ShortestLayout) {
  struct Case { double in; const char* out; };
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

TEST(NumberText, PlainLayoutNeverUsesAnExponent) {
  struct Case { double in; const char* out; };
  const Case cases[] = {
      {1e10, "10000000000"}, {5.0, "5"}, {0.5, "0.5"}, {1.5e-7, "0.00000015"},
      {-2.0, "-2"},          {1e21, "1000000000000000000000"}, {0.0, "0"},
  };
  for (const auto& c : cases) EXPECT_EQ(f64_plain(c.in), c.out);
  EXPECT_EQ(f64_plain(-std::numeric_limits<double>::infinity()), "-inf");
}

}  // namespace
}  // namespace tm_models
