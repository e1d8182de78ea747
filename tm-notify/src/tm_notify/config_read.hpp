// One set of reading rules for the configuration, over a TOML file's text
// and over the JSON value of the server setting "tm-notify":
// - keys are the field names, case-sensitive; unknown keys are ignored;
// - a missing key takes its built-in default, each key by itself;
// - an alert needs category, thresholds_minutes and positive; label is
//   optional (absent, or null in JSON);
// - booleans are booleans, http_port an integer 0..65535, thresholds
//   non-negative integers (never 30.0), category and label texts;
// - a record may be a list of its values in field order: the configuration
//   (JSON only) with missing trailing values defaulted, an alert with all four.
// Errors name the problem, the key and, for TOML, the line and column.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "tm_models/json.hpp"
#include "tm_notify/config.hpp"

namespace tm_notify {

// Parses TOML text (a leading UTF-8 byte-order mark is skipped) and reads it.
// The error is the TOML reader's description of the fault. Pure.
std::expected<NotificationConfig, std::string> config_from_toml(std::string_view text);

// One warning line for every key of the TOML text that the notifier does
// not read (top level and each [[alerts]] table), naming its table, `file`
// and the nearest known key, in file order; nothing for text that is no
// TOML. Pure.
std::vector<std::string> unknown_toml_keys(std::string_view text, std::string_view file);

// Reads the server setting's value (an object, or an array in field order;
// any other kind is an error). Keys it lacks take the built-in defaults, not
// the file's values. Pure: neither logs nor touches a file.
std::expected<NotificationConfig, std::string> config_from_setting(const tm_models::Json& value);

}  // namespace tm_notify
