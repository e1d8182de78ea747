// The history recovery record: a JSON file beside a module folder that names
// the folder whose database stays in use and the folders holding the local
// and the roaming history still to be merged into it.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "tm_models/json_fwd.hpp"
#include "tm_platform/atomic_file.hpp"

namespace tm_env {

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

using tm_platform::RenameFile;

// The record's JSON text: the four keys in field order, one per line indented
// by two spaces, an absent `roaming_original` as null, no final line break.
// Fails with "path contains invalid UTF-8 characters". Pure.
std::expected<std::string, std::string> render_recovery_sources(const RecoverySources& record);

// Writes the record to `path` so that no reader sees it half-written: a new
// temporary file beside it (the text after the last "." of the name replaced
// by "tmp-" and a random UUID), flushed, `rename_file`d onto `path`, the
// folder flushed (tm_platform::publish_file); a failure removes the temporary
// file. Errors are texts. Thread-safe.
std::expected<void, std::string> write_recovery_sources(const std::filesystem::path& path,
                                                        const RecoverySources& record, const RenameFile& rename_file);

}  // namespace tm_env
