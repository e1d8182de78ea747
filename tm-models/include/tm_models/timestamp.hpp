// Timestamp texts of events and buckets.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "tm_models/time.hpp"

namespace tm_models {

// Why a timestamp text was refused; the texts are part of error messages.
enum class TimestampError { PrematureEnd, Invalid, OutOfRange, Trailing };
// "premature end of input", "input contains invalid characters",
// "input is out of range", "trailing input".
std::string_view timestamp_error_text(TimestampError e);

// The lenient RFC 3339 reader of event and bucket timestamps: 1-4 digit or
// signed years, 1-2 digit fields, "T"/"t"/" ", blanks before numbers and
// separators, a fraction truncated to 9 digits, a mandatory offset ("Z",
// "UTC" in any case, or +hh[:]mm with '+', '-' or U+2212), trailing blanks.
std::expected<Instant, TimestampError> parse_timestamp(std::string_view text);

// The strict RFC 3339 date-time of time intervals: four-digit years,
// two-digit fields, "T"/"t"/" ", optional fraction, "Z"/"z" or ±hh:mm.
std::expected<Instant, TimestampError> parse_rfc3339_strict(std::string_view text);

// "2024-05-01T10:20:30.500Z": fraction of 0, 3, 6 or 9 digits, years outside
// 0-9999 signed and padded to four digits, a leap second as second 60.
void append_timestamp(std::string& out, Instant t);
std::string timestamp_text(Instant t);
// The same with "+00:00" in place of "Z".
void append_timestamp_offset(std::string& out, Instant t);

}  // namespace tm_models
