// The URL texts the client writes itself: path segments, form-encoded query
// pairs and the values that go into them.
#pragma once

#include <string>
#include <string_view>

#include "tm_models/time.hpp"

namespace tm_client {

// `segment` as exactly one path segment: tab, LF and CR dropped; the
// controls, space, '"', '#', '%', '/', '<', '>', '?', '\', '`', '{', '}',
// DEL and every non-ASCII byte as %XX (upper-case hex); the dots of a dot
// segment ("." or "..") as %2E, so it stays a segment of its own; the rest
// unchanged.
void append_path_segment(std::string& out, std::string_view segment);
// True when the segment is "." or ".." once tab, LF and CR are dropped (the
// URL rules would make such a segment, written plainly, vanish).
bool is_dot_segment(std::string_view segment);

// application/x-www-form-urlencoded: ASCII letters, digits, '*', '-', '.',
// '_' unchanged, space as '+', every other byte as %XX.
void append_form_encoded(std::string& out, std::string_view text);
// Appends "?name=value" for the first pair of a query and "&name=value" after.
void append_query_pair(std::string& url, bool& first, std::string_view name, std::string_view value);

// A time bound: RFC 3339 with "+00:00" and a fraction of 0, 3, 6 or 9 digits.
std::string bound_text(tm_models::Instant t);
// A pulse time in plain digits: 60 as "60", 0.25, 1e21 as 1 and 21 zeros,
// -0, NaN, inf.
std::string pulsetime_text(double seconds);

}  // namespace tm_client
