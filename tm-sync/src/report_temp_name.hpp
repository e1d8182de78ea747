// The report file's temporary name, which tests check on its own.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "tm_models/time.hpp"

namespace tm_sync {

// "{file name}.tmp.{pid}-{nanoseconds since the epoch}" for the report file
// `path`; "last-sync-report.json" stands in for a missing or non-UTF-8 name,
// 0 for a clock before the epoch. Two writers (the daemon and a `sync` by
// hand) never share a name.
std::string report_temp_name(const std::filesystem::path& path, std::uint32_t pid, tm_models::Instant now);

}  // namespace tm_sync
