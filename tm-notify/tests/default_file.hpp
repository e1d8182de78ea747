// The configuration file a first run writes, byte for byte.
#pragma once

#include <string_view>

namespace tm_notify::testdata {

// Holds the expected configuration text as a raw string literal, so quotes, emoji and line breaks
// stand as written. Key order, indents, trailing commas and the final newline all count in a byte
// comparison, so an editor must not reformat it.
inline constexpr std::string_view kDefaultFile = R"(enabled = false
hourly_checkins = true
new_day_greetings = true
server_monitoring = true
productivity_score = true
http_port = 0

[[alerts]]
category = "All"
label = "All"
thresholds_minutes = [
    60,
    120,
    240,
    360,
    480,
]
positive = false

[[alerts]]
category = "Media > Social Media"
label = "🐦 Social Media"
thresholds_minutes = [
    15,
    30,
    60,
]
positive = false

[[alerts]]
category = "Media"
label = "📺 Media"
thresholds_minutes = [
    30,
    60,
    120,
    240,
]
positive = false

[[alerts]]
category = "Work"
label = "💼 Work"
thresholds_minutes = [
    15,
    30,
    60,
    120,
    240,
]
positive = true
)";

}  // namespace tm_notify::testdata
