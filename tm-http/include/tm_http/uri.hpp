// Decoding of request targets: path segments and query forms. Pure
// functions; thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tm_http {

// Replaces every "%XY" (two hex digits) with its byte; a "%" without two hex
// digits stays as it is. With `plus_is_space` a "+" becomes a space (form
// rules). The result may hold any bytes.
std::string percent_decode(std::string_view text, bool plus_is_space = false);

// The path split at "/", empty segments skipped, each percent-decoded ("+"
// stays "+"): "/a//b%2Fc/" gives {"a", "b/c"}.
std::vector<std::string> split_path_segments(std::string_view path);

// A query string in form encoding: fields split at "&", empty ones skipped,
// name and value split at the first "=" (a field without "=" has an empty
// value), both decoded with "+" as space.
std::vector<std::pair<std::string, std::string>> decode_form(std::string_view query);

// The raw target split at the first "?": the path, and the raw query (nullopt
// without "?").
std::pair<std::string_view, std::optional<std::string_view>> split_target(std::string_view target);

}  // namespace tm_http
