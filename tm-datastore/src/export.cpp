// The JSON and CSV exports, streamed row by row into a buffered writer.
#include "export.hpp"

#include <algorithm>
#include <limits>
#include <vector>

#include <fmt/format.h>

#include "event_row.hpp"
#include "data_members.hpp"
#include "export_format.hpp"
#include "time_encoding.hpp"
#include "tm_models/json.hpp"
#include "tm_models/json_reader.hpp"
#include "tm_platform/log.hpp"

namespace tm_datastore {

using tm_models::Event;

namespace {

constexpr const char* kTarget = "tm_datastore::export";
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::size_t kMaxDataColumns = 32;

constexpr const char* kSelectRow = "SELECT id, starttime, endtime, data";

// Every event of the bucket: a window open at both ends, which the duration
// bound cannot narrow.
std::string all_events_sql(const DatastoreInstance& inst) {
  return fmt::format(
      "SELECT id, starttime, endtime, data FROM {} WHERE bucketrow = ?1 AND endtime >= ?2 AND starttime <= ?3 "
      "ORDER BY starttime DESC, endtime ASC, id ASC",
      inst.user_version() >= 5 ? "events INDEXED BY events_bucketrow_starttime_endtime_index" : "events");
}

// Why a JSON export step failed: the I/O, SQLite or bucket-value text.
using Step = std::expected<void, std::string>;

Step io(std::error_code ec) {
  if (ec) return std::unexpected(ec.message());
  return {};
}

Step write_bucket(DatastoreInstance& inst, Connection& conn, const tm_models::Bucket& bucket,
                  tm_platform::BufferedWriter& w) {
  tm_models::Json value = bucket.serialize_value();
  if (!value.is_object()) return std::unexpected("invalid bucket metadata");
  std::string& out = w.buffer();
  tm_models::write_json_string(out, bucket.id);
  out += ":{";
  // The value's object keeps its members in byte order of their names.
  for (const auto& [name, member] : value.items()) {
    if (name == "events") continue;
    tm_models::write_json_string(out, name);
    out.push_back(':');
    tm_models::write_json(out, member);
    out.push_back(',');
  }
  out += "\"events\":[";
  if (auto r = io(w.commit()); !r) return r;

  auto s = conn.prepare_cached(all_events_sql(inst));
  if (!s) return std::unexpected(s.error().text());
  if (!bucket.bid) return std::unexpected("bucket has no row id");
  s->bind(1, *bucket.bid);
  s->bind(2, kMin);
  s->bind(3, kMax);
  bool first = true;
  for (;;) {
    auto row = s->step();
    if (!row) return std::unexpected(row.error().text());
    if (!*row) break;
    auto e = event_from_row(*s, std::pair{kMin, kMax});
    if (!e) {
      TM_WARN(kTarget, "Corrupt event in bucket {}: {}", bucket.id, e.error());
      continue;
    }
    if (!first) w.buffer().push_back(',');
    first = false;
    if (auto r = io(e->serialize_export(w)); !r) return r;
  }
  w.buffer() += "]}";
  return io(w.commit());
}

Step write_document(DatastoreInstance& inst, Connection& conn, const std::optional<std::string>& bucket_id,
                    tm_platform::BufferedWriter& w) {
  w.buffer() += "{\"buckets\":{";
  if (auto r = io(w.commit()); !r) return r;
  bool first = true;
  for (const auto& [id, bucket] : inst.buckets()) {
    if (bucket_id && id != *bucket_id) continue;
    if (!first) w.buffer().push_back(',');
    first = false;
    if (auto r = write_bucket(inst, conn, bucket, w); !r) return r;
  }
  w.buffer() += "}}";
  return io(w.commit());
}

Result<void> csv_io(std::error_code ec) {
  if (ec) return std::unexpected(DatastoreError::internal("Failed to write CSV export: " + ec.message()));
  return {};
}

Result<void> csv_header_only(tm_platform::BufferedWriter& w) {
  append_csv_header(w.buffer(), {});
  if (auto r = csv_io(w.commit()); !r) return r;
  return csv_io(w.flush());
}

// The member names of a data text that is one JSON object, in byte order;
// none for any other text. The full reader's answer, for texts the member
// scan leaves to it.
std::vector<std::string> member_names(std::string_view text) {
  tm_models::JsonReader r(text);
  auto c = r.peek_ws();
  if (!c || *c != '{' || !r.begin_map_only("a map")) return {};
  std::vector<std::string> names;
  bool first = true;
  for (;;) {
    auto key = r.next_key(first);
    if (!key) return {};
    if (!*key) break;
    if (!r.skip_value()) return {};
    names.push_back(std::move(**key));
  }
  if (!r.end_map() || !r.end()) return {};
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

// The data columns: member names in first-seen order, newest event first,
// read until one more than the column limit has been seen.
Result<std::vector<std::string>> csv_keys(Connection& conn, const std::string& sql, std::int64_t bid,
                                          std::int64_t qs, std::int64_t qe, std::int64_t lim,
                                          std::optional<std::int64_t> lowest) {
  std::string key_sql = sql;
  const std::string select_row = kSelectRow;
  for (auto at = key_sql.find(select_row); at != std::string::npos; at = key_sql.find(select_row, at))
    key_sql.replace(at, select_row.size(), "SELECT data");
  auto s = conn.prepare_cached(key_sql);
  if (!s) return std::unexpected(DatastoreError::internal("Failed to prepare CSV export key pass: " + s.error().text()));
  s->bind(1, bid);
  s->bind(2, qs);
  s->bind(3, qe);
  s->bind(4, lim);
  if (lowest) s->bind(5, *lowest);
  std::vector<std::string> keys;
  std::vector<DataMember> members;
  std::vector<std::string_view> names;
  std::vector<std::string> parsed_names;
  while (keys.size() <= kMaxDataColumns) {
    auto row = s->step();
    if (!row) return std::unexpected(DatastoreError::internal("Failed to read CSV export key row: " + row.error().text()));
    if (!*row) break;
    auto text = s->column_text_view(0);
    if (!text) return std::unexpected(DatastoreError::internal("Failed to read CSV export key data: " + text.error()));
    names.clear();
    if (scan_data_members(*text, members) &&
        std::none_of(members.begin(), members.end(), [](const DataMember& m) { return m.name_escaped; })) {
      for (const auto& m : members) names.push_back(m.name);
      std::sort(names.begin(), names.end());
      names.erase(std::unique(names.begin(), names.end()), names.end());
    } else {
      // Escaped names and texts the scan leaves alone: the full reader decides.
      parsed_names = member_names(*text);
      names.assign(parsed_names.begin(), parsed_names.end());
    }
    // At most 33 names are kept, so a plain search is cheapest.
    for (auto name : names) {
      if (std::find(keys.begin(), keys.end(), name) != keys.end()) continue;
      keys.emplace_back(name);
      if (keys.size() > kMaxDataColumns) break;
    }
  }
  return keys;
}

// The row's line from its columns and the scanned members of its data, the
// way most rows go: parsing each data text into an object and looking the
// columns up in it cost more than reading the row. False when the row must
// take the full parse (rows that are not events among them).
bool append_scanned_row(const Statement& s, std::int64_t qs, std::int64_t qe, const std::vector<std::string>& keys,
                        std::vector<DataMember>& members, std::string& scratch, std::string& out) {
  auto id = s.column_i64(0);
  auto start = s.column_i64(1);
  auto end = s.column_i64(2);
  auto data = s.column_text_view(3);
  if (!id || !start || !end || !data || !scan_data_members(*data, members)) return false;
  std::int64_t a = std::max(*start, qs), b = std::min(*end, qe);
  return append_csv_row_scanned(out, *id, instant_from_nanos(a),
                                *tm_models::Span::from_nanos_wide(static_cast<tm_models::i128>(b) - a), members, keys,
                                scratch);
}

}  // namespace

Result<void> write_export_json(DatastoreInstance& inst, Connection& conn, const std::optional<std::string>& bucket_id,
                               tm_platform::BufferedWriter& w) {
  if (bucket_id && !inst.buckets().contains(*bucket_id))
    return std::unexpected(DatastoreError::no_such_bucket(*bucket_id));
  if (auto r = write_document(inst, conn, bucket_id, w); !r)
    return std::unexpected(DatastoreError::internal("Failed to write export: " + r.error()));
  return {};
}

Result<void> write_export_csv(DatastoreInstance& inst, Connection& conn, const std::string& bucket_id,
                              std::optional<tm_models::Instant> start, std::optional<tm_models::Instant> end,
                              std::optional<std::uint64_t> limit, tm_platform::BufferedWriter& w) {
  auto found = inst.buckets().find(bucket_id);
  if (found == inst.buckets().end()) return std::unexpected(DatastoreError::no_such_bucket(bucket_id));
  const tm_models::Bucket& bucket = found->second;
  if (!bucket.bid) return std::unexpected(DatastoreError::internal("Failed to prepare CSV export SQL: bucket has no row id"));
  // Bounds past the storable range are clamped, as the event range read does.
  std::int64_t qs = window_start_nanos(start), qe = window_end_nanos(end);
  if (qs > qe) {
    TM_WARN(kTarget, "CSV export of bucket {}: the end of the window lies before its start", bucket_id);
    return csv_header_only(w);
  }
  std::int64_t lim = -1;
  if (limit) lim = *limit > static_cast<std::uint64_t>(kMax) ? kMax : static_cast<std::int64_t>(*limit);
  const std::optional<std::int64_t> lowest = inst.lowest_overlapping_start(conn, bucket, qs);
  std::string sql = fmt::format(
      "SELECT id, starttime, endtime, data FROM {} WHERE bucketrow = ?1 AND endtime >= ?2 AND starttime <= ?3{} "
      "ORDER BY starttime DESC, endtime ASC, id ASC LIMIT ?4",
      inst.table_expression(bucket, qs, qe, limit.has_value()), lowest ? " AND starttime >= ?5" : "");

  auto keys = csv_keys(conn, sql, *bucket.bid, qs, qe, lim, lowest);
  if (!keys) return std::unexpected(keys.error());
  bool whole_data = keys->size() > kMaxDataColumns;
  if (whole_data) *keys = {"data"};

  auto s = conn.prepare_cached(sql);
  if (!s) return std::unexpected(DatastoreError::internal("Failed to prepare CSV export SQL: " + s.error().text()));
  s->bind(1, *bucket.bid);
  s->bind(2, qs);
  s->bind(3, qe);
  s->bind(4, lim);
  if (lowest) s->bind(5, *lowest);

  append_csv_header(w.buffer(), csv_column_names(*keys));
  if (auto r = csv_io(w.commit()); !r) return r;
  std::vector<DataMember> members;
  std::string scratch;
  for (;;) {
    auto row = s->step();
    if (!row) return std::unexpected(DatastoreError::internal("Failed to read CSV export row: " + row.error().text()));
    if (!*row) break;
    if (!whole_data && append_scanned_row(*s, qs, qe, *keys, members, scratch, w.buffer())) {
      if (auto r = csv_io(w.commit()); !r) return r;
      continue;
    }
    auto e = event_from_row(*s, std::pair{qs, qe});
    if (!e) {
      TM_WARN(kTarget, "Corrupt event in bucket {}: {}", bucket_id, e.error());
      continue;
    }
    append_csv_row(w.buffer(), *e, *keys, whole_data);
    if (auto r = csv_io(w.commit()); !r) return r;
  }
  return csv_io(w.flush());
}

}  // namespace tm_datastore
