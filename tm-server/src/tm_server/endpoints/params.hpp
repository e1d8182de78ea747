// Typed readers of path and query parameters, as the resource routes read
// them: a parameter that does not read as its type makes a required one
// decline the route (422) and an optional one count as absent.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace tm_server::endpoints {

// An optional "+" or "-", then one or more ASCII digits and nothing else,
// within the signed 64-bit range (leading zeros allowed). Pure.
std::optional<std::int64_t> parse_i64_param(std::string_view text);

// An optional "+", then one or more ASCII digits, within the unsigned 64-bit
// range. Pure.
std::optional<std::uint64_t> parse_u64_param(std::string_view text);

// A 64-bit float in decimal or exponent form with an optional sign, or "inf",
// "infinity" and "nan" in any letter case (also signed). Nothing may follow.
// Pure.
std::optional<double> parse_f64_param(std::string_view text);

}  // namespace tm_server::endpoints
