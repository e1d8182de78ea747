/*
 * Reads the name, host, event count and latest end time of each live bucket straight from a
 * datastore file. It opens a read-only connection of its own, hardens it before preparing the
 * query, and then collects the rows. The first failure ends the read, and rows gathered so far are
 * discarded.
 */
#include "tm_datastore/bucket_summary.hpp"

#include "tm_datastore/recovery.hpp"
#include "tm_datastore/sqlite.hpp"
#include "instance.hpp"
#include "worker.hpp"

namespace tm_datastore {
namespace {

// Retired buckets (deleted, their events still being removed) are left out.
const std::string kSummaryQuery = std::string(
    "SELECT buckets.name, buckets.hostname,\n"
    "                    COUNT(events.id),\n"
    "                    MAX(events.endtime)\n"
    "             FROM buckets\n"
    "             LEFT JOIN events ON events.bucketrow = buckets.id\n"
    "             WHERE ") + kLiveBucketCondition + "\n             GROUP BY buckets.id";

BucketSummaryError fail(BucketSummaryError::Stage stage, std::string message) { return {stage, std::move(message)}; }

}  // namespace

// The stage in an error tells how far the read got: Open covers connecting and hardening, Query
// preparing the statement, and Row stepping or reading a column.
std::expected<std::vector<BucketSummaryRow>, BucketSummaryError> read_bucket_summary(const std::string& path) {
  using Stage = BucketSummaryError::Stage;
  auto conn = readonly_uri(path);
  if (!conn) return std::unexpected(fail(Stage::Open, conn.error().text()));
  if (auto r = harden_foreign_connection(**conn); !r) return std::unexpected(fail(Stage::Open, r.error().text()));
  auto stmt = (*conn)->prepare(kSummaryQuery);
  if (!stmt) return std::unexpected(fail(Stage::Query, stmt.error().text()));
  std::vector<BucketSummaryRow> rows;
  while (true) {
    auto more = stmt->step();
    if (!more) return std::unexpected(fail(Stage::Row, more.error().text()));
    if (!*more) break;
    BucketSummaryRow row;
    auto name = stmt->column_text(0);
    if (!name) return std::unexpected(fail(Stage::Row, name.error()));
    auto host = stmt->column_text(1);
    if (!host) return std::unexpected(fail(Stage::Row, host.error()));
    auto count = stmt->column_i64(2);
    if (!count) return std::unexpected(fail(Stage::Row, count.error()));
    // The left join keeps buckets without events; they have a count of 0 and a NULL here, so the
    // newest end time stays optional.
    auto newest = stmt->column_opt_i64(3);
    if (!newest) return std::unexpected(fail(Stage::Row, newest.error()));
    rows.push_back({std::move(*name), std::move(*host), *count, *newest});
  }
  return rows;
}

}  // namespace tm_datastore
