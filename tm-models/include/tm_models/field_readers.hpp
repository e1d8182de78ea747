// Readers of the fields that several records share, over a JsonReader.
// Errors carry the position of the last byte consumed.
#pragma once

#include <expected>
#include <optional>
#include <string>

#include "tm_models/json_fwd.hpp"
#include "tm_models/json_reader.hpp"
#include "tm_models/time.hpp"

namespace tm_models {

// A timestamp string (the lenient reader); another type fails with
// "invalid type: …, expected an RFC 3339 formatted date and time string".
std::expected<Instant, JsonError> read_timestamp_field(JsonReader& r);
// null (absent) or a timestamp string.
std::expected<std::optional<Instant>, JsonError> read_optional_timestamp_field(JsonReader& r);
// A JSON object; another type fails with "invalid type: …, expected a map".
std::expected<Json, JsonError> read_map_field(JsonReader& r);
// A string; another type fails with "invalid type: …, expected a string".
std::expected<std::string, JsonError> read_string_field(JsonReader& r);
// true or false; another type fails with "invalid type: …, expected a boolean".
std::expected<bool, JsonError> read_bool_field(JsonReader& r);

}  // namespace tm_models
