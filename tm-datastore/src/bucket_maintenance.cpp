// Renames, host-name repair and the fold of the test watcher's buckets.
#include <algorithm>
#include <tuple>
#include <vector>

#include <fmt/format.h>

#include "instance.hpp"
#include "tm_platform/log.hpp"

namespace tm_datastore {

namespace {

// Bucket rows are changed by SQL on the caller's connection, and the in-memory bucket_cache_
// decides beforehand which names exist. A single rename edits the cache entry itself, while the
// two bulk migrations call get_stored_buckets once their SQL has run. Folding a legacy bucket is a
// plain rename when the new name is free; otherwise its non-overlapping events move to the
// existing bucket, and the legacy row is deleted only once no event is left in it. No function
// here begins or commits a transaction, so statements that ran before an error are not undone
// here.
constexpr const char* kTarget = "tm_datastore::datastore";
constexpr std::string_view kLegacyPrefix = "tm-watcher-android-test";
constexpr std::string_view kNewPrefix = "tm-watcher-android";
// Keeps an UPDATE to at most 501 bound parameters, since SQLite limits how many one statement may
// have. 1200 movable events go out as 500, 500 and 200.
constexpr std::size_t kMoveChunk = 500;

// One event of either bucket in a merge; legacy tells which bucket holds it. For overlap purposes
// the end is exclusive, so a row ending at 10 and one starting at 10 do not touch.
struct MergeRow {
  std::int64_t id = 0, start = 0, end = 0;
  bool legacy = false;
};

// Marks the rows that overlap another row: a later row overlaps an earlier
// one when it starts strictly before that one ends; a later row of zero or
// negative duration only when it also starts strictly after the earlier
// start. Rows are in order of start, then id.
std::vector<bool> mark_overlaps(const std::vector<MergeRow>& rows) {
  using Entry = std::tuple<std::int64_t, std::size_t, std::uint32_t>;  // end, row, generation
  // std::greater makes this a min-heap, so the front is the row that ends first. Marking is lazy:
  // a row still in the heap when generation rises is overlapped, and is marked when popped because
  // its stored number is then lower. With rows 0-10, 5-7 and 10-12, the second is marked and
  // raises generation to 1; at start 10 both earlier rows pop, 0-10 is marked (0 < 1), and 10-12
  // stays free.
  std::vector<Entry> heap;
  auto cmp = std::greater<Entry>();
  std::vector<bool> marked(rows.size(), false);
  std::uint32_t generation = 0;
  auto pop = [&] {
    std::pop_heap(heap.begin(), heap.end(), cmp);
    auto [end, row, gen] = heap.back();
    heap.pop_back();
    if (gen < generation) marked[row] = true;
  };
  for (std::size_t k = 0; k < rows.size(); ++k) {
    std::int64_t s = rows[k].start, e = rows[k].end;
    while (!heap.empty() && std::get<0>(heap.front()) <= s) pop();
    if (!heap.empty()) {
      // Rows ending at or before s are already popped, so whatever remains overlaps a row of
      // positive length. One increment covers them all without visiting each.
      if (e > s) {
        marked[k] = true;
        ++generation;
      } else {
        // The generation cannot express the strict start test, so the heap is scanned. With 0-10
        // open, a point at 5 marks both rows, while a point at 0 marks neither.
        bool any = false;
        for (const auto& [end, row, gen] : heap)
          if (rows[row].start < s) any = marked[row] = true;
        if (any) marked[k] = true;
      }
    }
    // Pushed after the increment, so a row's own arrival never counts against it. A row of zero or
    // negative length is popped before the next row is compared, because that row starts no
    // earlier.
    heap.emplace_back(e, k, generation);
    std::push_heap(heap.begin(), heap.end(), cmp);
  }
  while (!heap.empty()) pop();
  return marked;
}

// Matching no row is not an error here; a caller that cares must look at conn.changes().
SqlResult<void> rename_row(Connection& conn, const std::string& old_id, const std::string& new_id) {
  auto s = conn.prepare_cached("UPDATE buckets SET name = ?1 WHERE name = ?2");
  if (!s) return std::unexpected(s.error());
  s->bind(1, std::string_view(new_id));
  s->bind(2, std::string_view(old_id));
  return s->run();
}

}  // namespace

// Renaming a bucket to its own name yields BucketAlreadyExists, because the cache already contains
// it.
Result<void> DatastoreInstance::rename_bucket(Connection& conn, const std::string& old_id, const std::string& new_id) {
  if (!bucket_cache_.contains(old_id)) return std::unexpected(DatastoreError::no_such_bucket(old_id));
  if (bucket_cache_.contains(new_id)) return std::unexpected(DatastoreError::bucket_already_exists(new_id));
  if (auto r = rename_row(conn, old_id, new_id); !r)
    return std::unexpected(
        DatastoreError::internal(fmt::format("Failed to rename bucket '{}' to '{}': {}", old_id, new_id, r.error().text())));
  // The cache knew the name but the table did not; the cache entry is left as it was.
  if (conn.changes() == 0) return std::unexpected(DatastoreError::no_such_bucket(old_id));
  TM_INFO(kTarget, "Renamed bucket '{}' to '{}'", old_id, new_id);
  // Extracting the node changes the key without copying the bucket. The id inside the bucket
  // repeats the key, so both must change together.
  auto node = bucket_cache_.extract(old_id);
  node.key() = new_id;
  node.mapped().id = new_id;
  bucket_cache_.insert(std::move(node));
  return {};
}

Result<std::int64_t> DatastoreInstance::migrate_hostname(Connection& conn, const std::string& hostname) {
  TM_INFO(kTarget, "Migrating hostname from 'unknown'/'Unknown' to '{}'", hostname);
  auto s = conn.prepare_cached("UPDATE buckets SET hostname = ?1 WHERE hostname = 'unknown' OR hostname = 'Unknown'");
  // Folds a failed prepare and a failed run into one result, so both take the same error path.
  SqlResult<void> ran = s ? SqlResult<void>{} : SqlResult<void>(std::unexpected(s.error()));
  if (s) {
    s->bind(1, std::string_view(hostname));
    ran = s->run();
  }
  if (!ran) return std::unexpected(DatastoreError::internal("Failed to migrate hostname: " + ran.error().text()));
  // Read before another statement runs on this connection, since a later write would replace the
  // count.
  std::int64_t n = conn.changes();
  if (n > 0) {
    TM_INFO(kTarget, "Migrated hostname for {} bucket(s)", n);
    if (auto r = get_stored_buckets(conn); !r) return std::unexpected(r.error());
  } else {
    TM_INFO(kTarget, "No buckets with hostname 'unknown'/'Unknown' found; nothing to migrate");
  }
  return n;
}

// Returns how many legacy buckets disappeared, by rename or by complete merge; a partial merge is
// not counted.
Result<std::int64_t> DatastoreInstance::migrate_legacy_bucket_names(Connection& conn) {
  TM_INFO(kTarget, "Migrating '{}' bucket names to '{}'", kLegacyPrefix, kNewPrefix);
  std::vector<std::string> legacy_ids;
  for (const auto& [id, _] : bucket_cache_)
    if (id.starts_with(kLegacyPrefix)) legacy_ids.push_back(id);
  std::int64_t count = 0;
  for (const auto& old_id : legacy_ids) {
    // Only the prefix is replaced: "tm-watcher-android-test_a" becomes "tm-watcher-android_a".
    std::string new_id = std::string(kNewPrefix) + old_id.substr(kLegacyPrefix.size());
    auto target = bucket_cache_.find(new_id);
    if (target == bucket_cache_.end()) {
      if (auto r = rename_row(conn, old_id, new_id); !r)
        return std::unexpected(DatastoreError::internal(
            fmt::format("Failed to rename bucket '{}' to '{}': {}", old_id, new_id, r.error().text())));
      TM_INFO(kTarget, "Renamed legacy bucket '{}' to '{}'", old_id, new_id);
      ++count;
      continue;
    }
    std::int64_t legacy_bid = bucket_cache_.at(old_id).bid.value_or(0);
    std::int64_t target_bid = target->second.bid.value_or(0);

    auto find_failed = [&](const std::string& why) {
      return std::unexpected(DatastoreError::internal(fmt::format("Failed to find mergeable events in '{}': {}", old_id, why)));
    };
    std::vector<MergeRow> rows;
    {
      // mark_overlaps depends on this ordering. The enclosing block resets the statement, ending
      // the read before the UPDATEs below change the same table.
      auto s = conn.prepare_cached(
          "SELECT id, starttime, endtime, bucketrow FROM events WHERE bucketrow IN (?1, ?2) ORDER BY starttime ASC, id ASC");
      if (!s) return find_failed(s.error().text());
      s->bind(1, legacy_bid);
      s->bind(2, target_bid);
      for (;;) {
        auto row = s->step();
        if (!row) return find_failed(row.error().text());
        if (!*row) break;
        auto id = s->column_i64(0), start = s->column_i64(1), end = s->column_i64(2), bucketrow = s->column_i64(3);
        if (!id || !start || !end || !bucketrow)
          return find_failed(!id ? id.error() : !start ? start.error() : !end ? end.error() : bucketrow.error());
        rows.push_back({*id, *start, *end, *bucketrow == legacy_bid});
      }
    }
    auto marked = mark_overlaps(rows);
    // Marks count within a bucket as well as across the two, so legacy events that overlap each
    // other also stay behind.
    std::vector<std::int64_t> movable;
    for (std::size_t i = 0; i < rows.size(); ++i)
      if (rows[i].legacy && !marked[i]) {
        movable.push_back(rows[i].id);
        // The moved events become the target's before any commit shows them there.
        raise_duration(target_bid, rows[i].start, rows[i].end);
      }

    for (std::size_t at = 0; at < movable.size(); at += kMoveChunk) {
      std::size_t n = std::min(kMoveChunk, movable.size() - at);
      std::string placeholders;
      // Parameter 1 is the target bucket, so ids start at 2: three ids give "?2, ?3, ?4".
      for (std::size_t i = 0; i < n; ++i) placeholders += fmt::format("{}?{}", i ? ", " : "", i + 2);
      auto s = conn.prepare_cached(fmt::format("UPDATE events SET bucketrow = ?1 WHERE id IN ({})", placeholders));
      SqlResult<void> ran = s ? SqlResult<void>{} : SqlResult<void>(std::unexpected(s.error()));
      if (s) {
        s->bind(1, target_bid);
        for (std::size_t i = 0; i < n; ++i) s->bind(static_cast<int>(i + 2), movable[at + i]);
        ran = s->run();
      }
      if (!ran)
        return std::unexpected(DatastoreError::internal(
            fmt::format("Failed to merge bucket '{}' into '{}': {}", old_id, new_id, ran.error().text())));
    }

    std::int64_t left = 0;
    {
      auto s = conn.prepare_cached("SELECT COUNT(*) FROM events WHERE bucketrow = ?1");
      auto failed = [&](const std::string& why) {
        return std::unexpected(DatastoreError::internal(fmt::format("Failed to count leftover events in '{}': {}", old_id, why)));
      };
      if (!s) return failed(s.error().text());
      s->bind(1, legacy_bid);
      auto row = s->step();
      if (!row) return failed(row.error().text());
      if (!*row) return failed("Query returned no rows");
      auto v = s->column_i64(0);
      if (!v) return failed(v.error());
      left = *v;
    }
    // Events already moved stay moved. With five legacy events of which two overlap, three move,
    // left is 2 and the legacy bucket keeps its row.
    if (left > 0) {
      TM_WARN(kTarget, "Partially merged '{}' into '{}'; {} overlapping event(s) remain in the legacy bucket", old_id,
              new_id, left);
      continue;
    }
    auto s = conn.prepare_cached("DELETE FROM buckets WHERE id = ?1");
    SqlResult<void> ran = s ? SqlResult<void>{} : SqlResult<void>(std::unexpected(s.error()));
    if (s) {
      s->bind(1, legacy_bid);
      ran = s->run();
    }
    if (!ran)
      return std::unexpected(
          DatastoreError::internal(fmt::format("Failed to remove merged bucket '{}': {}", old_id, ran.error().text())));
    bound_bucket_deleted(legacy_bid);
    TM_INFO(kTarget, "Merged legacy bucket '{}' into '{}'", old_id, new_id);
    ++count;
  }
  // Runs even when count is 0, because a partial merge has changed events too.
  if (!legacy_ids.empty()) {
    if (auto r = get_stored_buckets(conn); !r) return std::unexpected(r.error());
  }
  return count;
}

}  // namespace tm_datastore
