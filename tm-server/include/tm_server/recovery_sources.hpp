// The history recovery record: a JSON file beside a module folder that names
// the folder whose database stays in use and the folders holding the local
// and the roaming history still to be merged into it.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string_view>

#include "tm_models/json.hpp"

namespace tm_server {

struct RecoverySources {
  std::filesystem::path chosen_database;
  std::filesystem::path local_backup;
  std::filesystem::path roaming_backup;
  std::optional<std::filesystem::path> roaming_original;
};

// Reads a record from a whole file's text: an object (keys in any order,
// unknown keys skipped, `roaming_original` optional or null) or an array of
// the values in field order (at least three). Fails with the JSON reader's
// message ("duplicate field `x`", "missing field `x`", type errors naming
// "struct RecoverySources"). Pure; thread-safe.
std::expected<RecoverySources, tm_models::JsonError> read_recovery_sources(std::string_view text);

// Equality of folder paths component by component: "a/b", "a//b" and "a/b/"
// are the same folder; letter case counts. Pure.
bool same_path(const std::filesystem::path& a, const std::filesystem::path& b);

}  // namespace tm_server
