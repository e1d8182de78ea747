// The event list streamed into a file: the read of get_events (Clipped),
// with each event written out as soon as it is read.
#include "event_list.hpp"

#include <cstdint>

#include <fmt/format.h>

#include "event_row.hpp"
#include "time_encoding.hpp"
#include "tm_platform/log.hpp"

namespace tm_datastore {

namespace {

// The texts of the read it mirrors.
constexpr const char* kTarget = "tm_datastore::datastore";

Result<void> io(std::error_code ec) {
  if (ec) return std::unexpected(DatastoreError::internal("Failed to write event list: " + ec.message()));
  return {};
}

Result<std::uint64_t> empty_list(tm_platform::BufferedWriter& w) {
  w.buffer() += "[]";
  if (auto r = io(w.flush()); !r) return std::unexpected(r.error());
  return std::uint64_t{2};
}

}  // namespace

Result<std::uint64_t> write_event_list_json(DatastoreInstance& inst, Connection& conn, const std::string& bucket_id,
                                            std::optional<tm_models::Instant> start,
                                            std::optional<tm_models::Instant> end,
                                            std::optional<std::uint64_t> limit, tm_platform::BufferedWriter& w) {
  auto found = inst.buckets().find(bucket_id);
  if (found == inst.buckets().end()) return std::unexpected(DatastoreError::no_such_bucket(bucket_id));
  const tm_models::Bucket& bucket = found->second;
  if (window_outside_range(start, end)) return empty_list(w);
  std::int64_t qs = window_start_nanos(start), qe = window_end_nanos(end);
  if (qe < qs) {
    TM_WARN(kTarget, "Endtime in event query was lower than starttime! (bucket {})", bucket_id);
    return empty_list(w);
  }
  std::int64_t lim = -1;
  if (limit) lim = *limit > static_cast<std::uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<std::int64_t>(*limit);
  std::string sql = fmt::format(
      "SELECT id, starttime, endtime, data FROM {} WHERE bucketrow = ?1 AND endtime >= ?2 AND starttime <= ?3 "
      "ORDER BY starttime DESC, endtime ASC, id ASC LIMIT ?4",
      inst.table_expression(bucket, qs, qe, limit.has_value()));
  auto s = conn.prepare_cached(sql);
  if (!s) return std::unexpected(DatastoreError::internal("Failed to prepare get_events SQL statement: " + s.error().text()));
  if (!bucket.bid) return std::unexpected(DatastoreError::internal("Failed to prepare get_events SQL statement: bucket has no row id"));
  s->bind(1, *bucket.bid);
  s->bind(2, qs);
  s->bind(3, qe);
  s->bind(4, lim);
  const std::pair<std::int64_t, std::int64_t> clip{qs, qe};
  std::uint64_t written = 0;
  std::string& out = w.buffer();
  // What the buffer held before the last flush is counted then.
  auto commit = [&]() -> Result<void> {
    std::size_t pending = out.size();
    auto r = io(w.commit());
    if (r && out.size() < pending) written += pending - out.size();
    return r;
  };
  out.push_back('[');
  bool first = true;
  for (;;) {
    auto row = s->step();
    if (!row) {
      TM_WARN(kTarget, "{}", fmt::format("Failed to read events in bucket {}: {}", bucket_id, row.error().text()));
      break;
    }
    if (!*row) break;
    auto e = event_from_row(*s, clip);
    if (!e) {
      TM_WARN(kTarget, "{}", fmt::format("Corrupt event in bucket {}: {}", bucket_id, e.error()));
      continue;
    }
    if (!first) out.push_back(',');
    first = false;
    e->serialize_json(out);
    if (auto r = commit(); !r) return std::unexpected(r.error());
  }
  out.push_back(']');
  written += out.size();
  if (auto r = io(w.flush()); !r) return std::unexpected(r.error());
  return written;
}

}  // namespace tm_datastore
