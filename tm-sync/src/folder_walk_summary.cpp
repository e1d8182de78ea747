// Byte sizes for people, and the read-only summary of one database file.
#include <fmt/format.h>

#include "text_forms.hpp"
#include "tm_datastore/bucket_summary.hpp"
#include "tm_platform/file_size.hpp"
#include "folder_walk.hpp"

namespace tm_sync {

std::string human_size(std::uint64_t bytes) {
  if (bytes < 1024) return fmt::format("{} B", bytes);
  static constexpr const char* kUnits[] = {"KB", "MB", "GB", "TB"};
  double value = static_cast<double>(bytes) / 1024.0;
  std::size_t unit = 0;
  while (value >= 1024.0 && unit + 1 < std::size(kUnits)) {
    value /= 1024.0;
    ++unit;
  }
  // fmt rounds the exact binary value half to even, as the sizes expect.
  return fmt::format("{:.1f} {}", value, kUnits[unit]);
}

std::expected<DbSummary, std::string> summarize_db(const std::filesystem::path& path) {
  using Stage = tm_datastore::BucketSummaryError::Stage;
  // SQLite takes an empty file for an empty database of no schema.
  if (tm_platform::file_size(path, true).value_or(1) == 0)
    return std::unexpected(fmt::format("{} is an empty file: its device has written no database into it yet",
                                       plain_path(path)));
  auto rows = tm_datastore::read_bucket_summary(path.native());
  if (!rows) {
    const auto& err = rows.error();
    switch (err.stage) {
      case Stage::Open:
        return std::unexpected(fmt::format("failed to open {} read-only: {}", plain_path(path), err.message));
      case Stage::Query:
        return std::unexpected(fmt::format("schema query failed on {}: {}", plain_path(path), err.message));
      case Stage::Row: break;
    }
    return std::unexpected(err.message);
  }
  DbSummary out;
  std::optional<std::int64_t> newest;
  for (auto& row : *rows) {
    out.events += row.events;
    if (!out.hostname && !row.hostname.empty() && row.hostname != "unknown") out.hostname = row.hostname;
    if (row.newest_end_ns && (!newest || *row.newest_end_ns > *newest)) newest = row.newest_end_ns;
    out.buckets.emplace_back(std::move(row.name), row.events);
  }
  out.bucket_count = out.buckets.size();
  if (newest) out.newest = tm_models::Instant::from_unix_nanos(*newest);
  return out;
}

}  // namespace tm_sync
