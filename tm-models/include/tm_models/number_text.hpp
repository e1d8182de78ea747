// Text forms of doubles used on the wire and in messages.
#pragma once

#include <string>
#include <string_view>

namespace tm_models {

// Shortest digits that read back as the same double, laid out as plain
// decimal with at least one fraction digit for 1e-5 <= |x| < 1e16 ("5.0",
// "0.0001", "-0.0"), otherwise as "1e-9", "2.5e-7", "1e16". Non-finite values
// give "NaN", "inf", "-inf". Appends to `out`.
void append_f64_short(std::string& out, double x);
std::string f64_short(double x);

// Shortest round-trip digits without ever using an exponent: "10000000000",
// "0.5", "1.5", "0.00000015"; whole numbers have no fraction ("5").
// Non-finite values give "NaN", "inf", "-inf".
std::string f64_plain(double x);

// Appends a signed or unsigned 64-bit integer in decimal.
void append_i64(std::string& out, long long v);
void append_u64(std::string& out, unsigned long long v);

}  // namespace tm_models
