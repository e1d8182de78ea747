// TOML text: the quoting both programs' config files use, and the one
// description of a configuration value that every program's type errors give.
#pragma once

#include <string>
#include <string_view>

#include "tm_models/json.hpp"

namespace tm_models {

// Appends `s` to `out` as a TOML basic string: in double quotes, with '"', '\'
// and \b \t \n \f \r escaped and other control bytes (and DEL) as "\uXXXX"
// (upper-case hex); all other bytes, UTF-8 included, kept as they are.
// Thread-safe.
void append_toml_string(std::string& out, std::string_view s);

// A value of a parsed TOML document (a toml++ node: the stock library's or
// tm_env::toml11's) as type errors describe it, in the words JSON values get
// (unexpected_text): "string \"x\"", "integer `5`", "floating point `5.0`",
// "boolean `true`", "sequence", "map", and "datetime" for dates and times.
// `secret` leaves a scalar's value out ("string", "integer", ...). Pure.
template <class Node>
std::string describe_toml_value(const Node& value, bool secret = false) {
  if (auto s = value.as_string()) return secret ? "string" : unexpected_text(Json(s->get()));
  if (auto i = value.as_integer()) return secret ? "integer" : unexpected_text(Json(i->get()));
  if (auto f = value.as_floating_point()) return secret ? "floating point" : unexpected_text(Json(f->get()));
  if (auto b = value.as_boolean()) return secret ? "boolean" : unexpected_text(Json(b->get()));
  if (value.is_array()) return "sequence";
  if (value.is_table()) return "map";
  return "datetime";
}

}  // namespace tm_models
