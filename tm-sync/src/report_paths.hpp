// The pieces of the report file's write that tests look at one by one.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "tm_models/time.hpp"

namespace tm_sync {

// The server's configuration folder of the current profile, as a path only:
// nothing is created, checked or migrated (tm-sync must never move a live
// server's folder). nullopt when the local application-data folder is unknown.
std::optional<std::filesystem::path> server_config_dir_path();

// "{file name}.tmp.{pid}-{nanoseconds since the epoch}" for the report file
// `path`; "last-sync-report.json" stands in for a missing or non-UTF-8 name,
// 0 for a clock before the epoch. Two writers never share a name.
std::string report_temp_name(const std::filesystem::path& path, std::uint32_t pid, tm_models::Instant now);

// Writes `bytes` under `temp_name` in the folder of `path`, then renames it
// over `path`. On failure `path` is as it was and no temporary file stays.
std::error_code publish_report(const std::filesystem::path& path, std::string_view temp_name, std::string_view bytes,
                               unsigned mode);

}  // namespace tm_sync
