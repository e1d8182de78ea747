// The system's JSON without nlohmann's full header: the Json name, its errors
// and our reading, writing and equality, for headers that only name Json in
// declarations. Code that builds or inspects a Json value includes
// tm_models/json.hpp.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace tm_models {

using Json = nlohmann::json;

enum class JsonErrorKind {
  Syntax,  // malformed text (HTTP 400)
  Eof,     // the text ended early (HTTP 400)
  Data,    // well-formed text of the wrong shape (HTTP 422)
};

struct JsonError {
  JsonErrorKind kind = JsonErrorKind::Data;
  std::string message;   // without the position
  std::size_t line = 0;  // 0: no position (read from a value, not text)
  std::size_t column = 0;

  // The message, followed by " at line {} column {}" when it has a position.
  std::string to_string() const;
  bool is_data() const { return kind == JsonErrorKind::Data; }
};

JsonError data_error(std::string message);

// Parses one whole document (trailing whitespace allowed). Nesting deeper
// than 127 levels fails with "recursion limit exceeded". Duplicate object
// keys keep the last value.
std::expected<Json, JsonError> parse_json(std::string_view text);

// Compact text: no whitespace, object keys in byte order, numbers by kind
// (doubles in their shortest form, non-finite ones as null).
void write_json(std::string& out, const Json& value);
std::string to_json_text(const Json& value);
// A JSON string literal with the system's escapes.
void write_json_string(std::string& out, std::string_view s);
// A double as a JSON number; non-finite values as null.
void write_json_f64(std::string& out, double x);

// Structural equality that tells number kinds apart (1 differs from 1.0).
bool json_equal(const Json& a, const Json& b);
// The same, and numbers also written alike: 0.0 differs from -0.0.
bool json_identical(const Json& a, const Json& b);

// The description of a value in type errors: "null", "boolean `true`",
// "integer `5`", "floating point `1.5`", "string \"x\"", "sequence", "map".
std::string unexpected_text(const Json& value);
// A text quoted with backslash escapes for messages: "a\"b".
std::string debug_quoted(std::string_view s);
// A text from outside for a log line or a terminal: control characters (C0,
// DEL and C1) written as escapes (\n, \r, \t, \u{1b}), so it can
// neither start a forged line nor send control sequences. Everything else,
// backslashes included, stays as it is.
std::string escape_controls(std::string_view s);

// "invalid type: {unexpected}, expected {expected}"
JsonError invalid_type(std::string_view unexpected, std::string_view expected);
// "invalid length {n}, expected {expected}"
JsonError invalid_length(std::size_t n, std::string_view expected);
JsonError missing_field(std::string_view name);
JsonError duplicate_field(std::string_view name);

}  // namespace tm_models
