// Writing TOML text: the quoting both programs' config files use.
#pragma once

#include <string>
#include <string_view>

namespace tm_models {

// Appends `s` to `out` as a TOML basic string: in double quotes, with '"', '\'
// and \b \t \n \f \r escaped and other control bytes (and DEL) as "\uXXXX"
// (upper-case hex); all other bytes, UTF-8 included, kept as they are.
// Thread-safe.
void append_toml_string(std::string& out, std::string_view s);

}  // namespace tm_models
