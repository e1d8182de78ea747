// The bucket map of a datastore instance and its upkeep.
#include <fmt/format.h>

#include "instance.hpp"
#include "time_encoding.hpp"
#include "tm_platform/log.hpp"

namespace tm_datastore {

using tm_models::Bucket;
using tm_models::Instant;

namespace {

constexpr const char* kTarget = "tm_datastore::datastore";

// Per-bucket bounds through the composite indexes, one bucket at a time, so
// a reload costs a few index probes per bucket instead of a pass over every
// event row (same result as a join with min/max grouped by bucket).
const std::string kListBuckets = std::string(
    "SELECT buckets.id, buckets.name, buckets.type, buckets.client, buckets.hostname, buckets.created, "
    "(SELECT min(starttime) FROM events WHERE bucketrow = buckets.id), "
    "(SELECT max(endtime) FROM events WHERE bucketrow = buckets.id), "
    "buckets.data FROM buckets WHERE ") + kLiveBucketCondition + " ORDER BY buckets.id";

// As aggregates without GROUP BY, both subqueries always produce a value, so a bucket with no
// events still gives one row, holding two NULLs.
constexpr const char* kBucketBounds =
    "SELECT (SELECT min(starttime) FROM events WHERE bucketrow = ?1), "
    "(SELECT max(endtime) FROM events WHERE bucketrow = ?1)";

// Column numbers here follow the select list of kListBuckets, so a column added or moved there
// must be moved here too. The first column that cannot be read or converted ends the conversion,
// and get_stored_buckets then gives up the whole reload.
std::expected<Bucket, std::string> bucket_from_row(const Statement& s) {
  Bucket b;
  auto start = s.column_opt_i64(6);
  if (!start) return std::unexpected(start.error());
  // The outer dereference unwraps the read result, the inner one the optional value. A NULL, from
  // a bucket without events, leaves the bound unset.
  if (*start) b.metadata.start = instant_from_nanos(**start);
  auto end = s.column_opt_i64(7);
  if (!end) return std::unexpected(end.error());
  if (*end) b.metadata.end = instant_from_nanos(**end);
  auto data = s.column_text_view(8);
  if (!data) return std::unexpected(data.error());
  auto parsed = tm_models::parse_json(*data);
  // Valid JSON is not enough: text such as [1] or 3 parses but is refused, because bucket data has
  // to be an object.
  if (!parsed || !parsed->is_object()) {
    std::string why = parsed ? "invalid type: " + tm_models::unexpected_text(*parsed) + ", expected a map"
                             : parsed.error().to_string();
    return std::unexpected("Invalid column name: Failed to parse data to JSON: " + why);
  }
  b.data = std::move(*parsed);
  auto bid = s.column_i64(0);
  if (!bid) return std::unexpected(bid.error());
  b.bid = *bid;
  // Targets are listed in column order, so column 3 goes to texts[2], the client. The bucket's id
  // field takes the name column, while the numeric row id went into bid above.
  std::string* texts[] = {&b.id, &b._type, &b.client, &b.hostname};
  for (int col = 1; col <= 4; ++col) {
    auto t = s.column_text(col);
    if (!t) return std::unexpected(t.error());
    *texts[col - 1] = std::move(*t);
  }
  auto created = s.column_text_view(5);
  if (!created) return std::unexpected(created.error());
  auto when = parse_created(*created);
  if (!when) return std::unexpected(fmt::format("Conversion error from type Text at index: 5, input contains invalid characters"));
  b.created = *when;
  return b;
}

}  // namespace

// Condenses the buckets table into values that can be compared cheaply with an earlier reading.
// Retired buckets are counted too, as the query has no live condition; retiring one leaves count
// and max_id alone but alters names. Rows (1, a) and (4, b) give count 2, max_id 4 and the names a
// and b joined by a newline; an empty table gives 0, 0 and an empty text.
Result<BucketSignature> query_bucket_signature(Connection& conn) {
  auto fail = [](const std::string& why) {
    return std::unexpected(DatastoreError::internal("Failed to read bucket signature: " + why));
  };
  auto s = conn.prepare(
      "SELECT count(*), coalesce(max(id), 0), coalesce(group_concat(name, char(10)), '') FROM (SELECT id, name FROM "
      "buckets ORDER BY id)");
  if (!s) return fail(s.error().text());
  auto row = s->step();
  if (!row) return fail(row.error().text());
  if (!*row) return fail("Query returned no rows");
  BucketSignature sig;
  auto c = s->column_i64(0);
  if (!c) return fail(c.error());
  auto m = s->column_i64(1);
  if (!m) return fail(m.error());
  auto n = s->column_text(2);
  if (!n) return fail(n.error());
  sig.count = *c;
  sig.max_id = *m;
  sig.names = std::move(*n);
  // Read after the select above, so that it is the version of the snapshot
  // that select began.
  auto v = conn.prepare("PRAGMA data_version");
  if (!v) return fail(v.error().text());
  auto vrow = v->step();
  if (!vrow) return fail(vrow.error().text());
  if (!*vrow) return fail("PRAGMA data_version returned no rows");
  auto version = v->column_i64(0);
  if (!version) return fail(version.error());
  sig.data_version = *version;
  return sig;
}

// Reloads the cache from the database. The signature is read before the list: if another
// connection commits between the two reads, an older signature is stored beside a newer map, and a
// later comparison can notice the difference. In the opposite order an outdated map could carry a
// current signature.
Result<void> DatastoreInstance::get_stored_buckets(Connection& conn) {
  auto sig = query_bucket_signature(conn);
  if (!sig) return std::unexpected(sig.error());
  auto s = conn.prepare_cached(kListBuckets);
  if (!s)
    return std::unexpected(
        DatastoreError::internal("Failed to prepare get_stored_buckets SQL statement: " + s.error().text()));
  // Rows are collected aside and swapped in only after the last one has parsed, so a failed reload
  // leaves the previous map and its signature in place together.
  BucketMap fresh;
  for (;;) {
    auto row = s->step();
    if (!row)
      return std::unexpected(
          DatastoreError::internal("Failed to parse bucket from SQLite, database is corrupt! " + row.error().text()));
    if (!*row) break;
    auto b = bucket_from_row(*s);
    if (!b)
      return std::unexpected(DatastoreError::internal("Failed to parse bucket from SQLite, database is corrupt! " + b.error()));
    std::string name = b->id;
    fresh.insert_or_assign(std::move(name), std::move(*b));
  }
  bucket_cache_ = std::move(fresh);
  stored_signature_ = std::move(*sig);
  return {};
}

// Answers from the cache without touching the database. The result is a copy, which delete_bucket
// relies on: it still uses the bucket's id while erasing the cache entry.
Result<Bucket> DatastoreInstance::get_bucket(std::string_view bucket_id) const {
  auto it = bucket_cache_.find(std::string(bucket_id));
  if (it == bucket_cache_.end()) return std::unexpected(DatastoreError::no_such_bucket(std::string(bucket_id)));
  return it->second;
}

// Unlike get_bucket, this hands out the cache entry itself, so changes through the pointer take
// effect in the map at once. The pointer must not be kept across a reload or the removal of that
// bucket.
Result<Bucket*> DatastoreInstance::lookup(std::string_view bucket_id) {
  auto it = bucket_cache_.find(std::string(bucket_id));
  if (it == bucket_cache_.end()) return std::unexpected(DatastoreError::no_such_bucket(std::string(bucket_id)));
  return &it->second;
}

namespace {
// Stores the working copy unless it is the map's entry already.
void store(BucketMap& map, const Bucket& bucket) {
  auto it = map.find(bucket.id);
  // The test is by address, not by value: an entry obtained from lookup was changed in place and
  // needs no copy, while a separate bucket is written back even if it is equal.
  if (it != map.end() && &it->second == &bucket) return;
  map.insert_or_assign(bucket.id, bucket);
}
}  // namespace

// Extends the cached bounds to cover one more event without a query. Bounds only grow here: with
// 10 to 20 stored, an event from 5 to 15 moves the start to 5 and leaves the end at 20. When
// events are removed or shortened the bounds may have to shrink, which takes
// refresh_bucket_bounds.
void DatastoreInstance::widen_bucket_metadata(Bucket& bucket, const tm_models::Event& event) {
  bool changed = false;
  if (!bucket.metadata.start || *bucket.metadata.start > event.timestamp) {
    bucket.metadata.start = event.timestamp;
    changed = true;
  }
  Instant end = event.calculate_endtime();
  if (!bucket.metadata.end || *bucket.metadata.end < end) {
    bucket.metadata.end = end;
    changed = true;
  }
  if (changed) store(bucket_cache_, bucket);
}

// Recomputes both bounds from the stored events, so they can shrink as well as grow, and become
// unset when the bucket has no events left.
Result<void> DatastoreInstance::refresh_bucket_bounds(Connection& conn, Bucket& bucket) {
  auto s = conn.prepare_cached(kBucketBounds);
  if (!s)
    return std::unexpected(
        DatastoreError::internal("Failed to prepare refresh_bucket_bounds SQL statement: " + s.error().text()));
  s->bind(1, bucket.bid.value_or(0));
  auto fail = [](const std::string& why) {
    return std::unexpected(DatastoreError::internal("Failed to query refresh_bucket_bounds SQL statement: " + why));
  };
  auto row = s->step();
  if (!row) return fail(row.error().text());
  if (!*row) return fail("Query returned no rows");
  auto lo = s->column_opt_i64(0);
  if (!lo) return fail(lo.error());
  auto hi = s->column_opt_i64(1);
  if (!hi) return fail(hi.error());
  // Both columns have been read by now, so an error above leaves the bucket with its old pair of
  // bounds and never with one new and one old.
  bucket.metadata.start = *lo ? std::optional<Instant>(instant_from_nanos(**lo)) : std::nullopt;
  bucket.metadata.end = *hi ? std::optional<Instant>(instant_from_nanos(**hi)) : std::nullopt;
  store(bucket_cache_, bucket);
  return {};
}

// Writes the bucket row, caches the bucket and then passes any events it came with to
// insert_events.
Result<void> DatastoreInstance::create_bucket(Connection& conn, Bucket bucket) {
  if (!bucket.created) bucket.created = Instant::now();
  std::vector<tm_models::Event> events;
  // The events are taken out before the bucket is cached, so the cache entry does not carry a
  // second copy of what the events table holds.
  if (bucket.events) events = std::move(*bucket.events).take_parsed();
  bucket.events.reset();
  // Every event's span is checked before the first write, so one that cannot be expressed in
  // nanoseconds rejects the request without leaving a bucket row behind.
  for (const auto& e : events)
    if (auto span = event_nanos_span(e); !span) return std::unexpected(span.error());

  auto s = conn.prepare_cached(
      "INSERT INTO buckets (name, type, client, hostname, created, data) VALUES (?1, ?2, ?3, ?4, ?5, ?6)");
  if (!s)
    return std::unexpected(DatastoreError::internal("Failed to prepare create_bucket SQL statement: " + s.error().text()));
  // Both texts are held in locals until run() has finished, so they outlive the statement's use of
  // them.
  std::string created = created_text(*bucket.created);
  std::string data = tm_models::to_json_text(bucket.data);
  s->bind(1, bucket.id);
  s->bind(2, bucket._type);
  s->bind(3, bucket.client);
  s->bind(4, bucket.hostname);
  s->bind(5, created);
  s->bind(6, data);
  if (auto r = s->run(); !r) {
    if (r.error().is_constraint()) return std::unexpected(DatastoreError::bucket_already_exists(bucket.id));
    return std::unexpected(DatastoreError::internal("Failed to execute create_bucket SQL statement: " + r.error().text()));
  }
  TM_INFO(kTarget, "Created bucket {}", bucket.id);
  // Has to be read before insert_events runs, since further inserts on this connection change the
  // last row id.
  bucket.bid = conn.last_insert_rowid();
  bound_bucket_created(*bucket.bid);
  std::string id = bucket.id;
  // The bucket must be in the cache before its events are inserted, because insert_events is given
  // only the id.
  bucket_cache_.insert_or_assign(id, bucket);
  if (!events.empty())
    if (auto r = insert_events(conn, id, std::move(events)); !r) return std::unexpected(r.error());
  return {};
}

namespace {
// Runs a cached statement with one or two integer parameters and returns how many rows it changed.
// purge_retired_buckets uses that number to recognise the last chunk.
Result<std::int64_t> run_bound(Connection& conn, const char* sql, std::int64_t a, std::optional<std::int64_t> b = {}) {
  auto s = conn.prepare_cached(sql);
  if (!s) return std::unexpected(DatastoreError::internal(s.error().text()));
  s->bind(1, a);
  if (b) s->bind(2, *b);
  if (auto r = s->run(); !r) return std::unexpected(DatastoreError::internal(r.error().text()));
  return conn.changes();
}
}  // namespace

// Removes small buckets at once and only renames large ones, leaving their events to
// purge_retired_buckets, so the caller does not wait for a long delete.
Result<void> DatastoreInstance::delete_bucket(Connection& conn, std::string_view bucket_id, std::size_t inline_limit) {
  auto bucket = get_bucket(bucket_id);
  if (!bucket) return std::unexpected(bucket.error());
  const std::int64_t bid = *bucket->bid;
  // Tested first, which skips the count and also keeps this special value out of the addition
  // below.
  if (inline_limit == kDeleteWhole) return delete_rows(conn, bid, bucket->id);
  auto count = conn.prepare_cached("SELECT count(*) FROM (SELECT 1 FROM events WHERE bucketrow = ?1 LIMIT ?2)");
  if (!count) return std::unexpected(DatastoreError::internal(count.error().text()));
  count->bind(1, bid);
  // Counting stops one past the limit, however large the bucket is. With a limit of 1000 at most
  // 1001 rows are visited: a result of 1000 deletes inline, 1001 retires.
  count->bind(2, static_cast<std::int64_t>(inline_limit) + 1);
  auto row = count->step();
  if (!row) return std::unexpected(DatastoreError::internal(row.error().text()));
  auto held = count->column_i64(0);
  if (!*row || !held) return std::unexpected(DatastoreError::internal("Failed to count the bucket's events"));
  const bool retire = *held > static_cast<std::int64_t>(inline_limit);
  count->reset();
  // Renaming frees the old name for a new bucket at once, and the row id inside the new name keeps
  // retired buckets distinct from each other.
  if (retire) {
    // Committed on its own: from then on the bucket is gone for every
    // client, whatever happens to the purge of its events.
    auto r = run_bound(conn, "UPDATE buckets SET name = char(31) || 'tm-retired-bucket:' || id WHERE id = ?1", bid);
    if (!r) return std::unexpected(r.error());
    TM_INFO(kTarget, "Deleted bucket {}; its events are removed in the background", bucket->id);
  } else {
    return delete_rows(conn, bid, bucket->id);
  }
  bound_bucket_deleted(bid);
  bucket_cache_.erase(bucket->id);
  return {};
}

// Events go before their bucket row, so a failure between the two statements cannot leave events
// that refer to a missing bucket. The cache entry is dropped only after both succeed.
Result<void> DatastoreInstance::delete_rows(Connection& conn, std::int64_t bid, const std::string& bucket_id) {
  for (const char* sql : {"DELETE FROM events WHERE bucketrow = ?1", "DELETE FROM buckets WHERE id = ?1"})
    if (auto r = run_bound(conn, sql, bid); !r) return std::unexpected(r.error());
  bound_bucket_deleted(bid);
  bucket_cache_.erase(bucket_id);
  return {};
}

// Does one bounded step of the background removal and returns whether there was a retired bucket
// to work on, so the caller repeats it until it gets false. The chunk must be at least 1: with 0
// nothing would be deleted and the answer would stay true.
Result<bool> DatastoreInstance::purge_retired_buckets(Connection& conn, std::size_t chunk) {
  auto find = conn.prepare_cached(std::string("SELECT id FROM buckets WHERE NOT (") + kLiveBucketCondition +
                                  ") ORDER BY id LIMIT 1");
  if (!find) return std::unexpected(DatastoreError::internal(find.error().text()));
  auto row = find->step();
  if (!row) return std::unexpected(DatastoreError::internal(row.error().text()));
  if (!*row) return false;
  auto bid = find->column_i64(0);
  // Ends the search before the deletes change the table it was reading.
  find->reset();
  if (!bid) return std::unexpected(DatastoreError::internal(bid.error()));
  const auto n = static_cast<std::int64_t>(chunk);
  auto gone = run_bound(conn, "DELETE FROM events WHERE id IN (SELECT id FROM events WHERE bucketrow = ?1 LIMIT ?2)",
                        *bid, n);
  if (!gone) return std::unexpected(gone.error());
  // Fewer rows than asked for means no events are left, so the bucket row can go. With a chunk of
  // 1000, 2500 events take three calls, the last removing 500 and the row. Exactly 2000 also take
  // three, as the third finds none. The cache needs no change, since delete_bucket already dropped
  // the entry.
  if (*gone < n) {
    if (auto r = run_bound(conn, "DELETE FROM buckets WHERE id = ?1", *bid); !r) return std::unexpected(r.error());
    TM_DEBUG(kTarget, "Removed the last events of a deleted bucket (row {})", *bid);
  }
  return true;
}

}  // namespace tm_datastore
