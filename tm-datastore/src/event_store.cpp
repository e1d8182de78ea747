// Events of a datastore instance: windowed reads, counts, inserts, deletes.
#include <algorithm>

#include <fmt/format.h>

#include "event_row.hpp"
#include "instance.hpp"
#include "time_encoding.hpp"
#include "tm_models/plain_run.hpp"
#include "tm_platform/log.hpp"

namespace tm_datastore {

using tm_models::Event;
using tm_models::Instant;

namespace {

constexpr const char* kTarget = "tm_datastore::datastore";
constexpr std::size_t kShownDataBytes = 64;

// What a stored data value is, for an error text: a long string is shown by
// an escaped prefix and its length, never whole.
std::string unexpected_data(const tm_models::Json& v) {
  // Values that are not strings, and strings of up to 64 bytes, are described in full.
  if (!v.is_string() || v.get_ref<const std::string&>().size() <= kShownDataBytes) return tm_models::unexpected_text(v);
  const std::string& text = v.get_ref<const std::string&>();
  // text[n] is the first byte left out. While it is a UTF-8 continuation byte, cutting there would
  // split a character, so the cut moves back: with a two-byte character at bytes 63 and 64, n goes
  // from 64 to 63 and the prefix ends before it. The size test above makes sure text[64] exists.
  std::size_t n = kShownDataBytes;
  while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
  return fmt::format("string {}... ({} bytes)", tm_models::debug_quoted(std::string_view(text).substr(0, n)),
                     text.size());
}

}  // namespace

namespace {

// The row's id and bounds (clipped) into `e`; the data column's text.
template <class E>
std::expected<std::string_view, std::string> row_head(const Statement& s,
                                                      std::optional<std::pair<std::int64_t, std::int64_t>> clip, E& e) {
  // Columns are read by position, so a SELECT that feeds this must list id, starttime, endtime and
  // data in that order.
  auto id = s.column_i64(0);
  if (!id) return std::unexpected(id.error());
  auto start = s.column_i64(1);
  if (!start) return std::unexpected(start.error());
  auto end = s.column_i64(2);
  if (!end) return std::unexpected(end.error());
  // The view points at the statement's current row, so callers must parse or copy it before the
  // statement is stepped or reset.
  auto data = s.column_text_view(3);
  if (!data) return std::unexpected(data.error());
  std::int64_t a = *start, b = *end;
  // With a clip of 100 to 200, a row from 50 to 130 becomes 100 to 130 and its duration 30, not
  // 80.
  if (clip) {
    a = std::max(a, clip->first);
    b = std::min(b, clip->second);
  }
  e.id = *id;
  e.timestamp = instant_from_nanos(a);
  // Subtracted in 128 bits, because two 64-bit bounds of opposite sign can lie further apart than
  // a 64-bit integer can hold.
  e.duration = *tm_models::Span::from_nanos_wide(static_cast<tm_models::i128>(b) - a);
  return *data;
}

// Accepts only a JSON object: text such as [1] parses but is still refused. Index 3 in the
// messages is the position of the data column in the row.
std::expected<tm_models::Json, std::string> parse_data(std::string_view text) {
  auto parsed = tm_models::parse_json(text);
  if (!parsed) return std::unexpected("Conversion error from type Text at index: 3, " + parsed.error().to_string());
  if (!parsed->is_object())
    return std::unexpected("Conversion error from type Text at index: 3, invalid type: " + unexpected_data(*parsed) +
                           ", expected a map");
  return std::move(*parsed);
}

// Whether the scanned object text is what write_json writes for its value:
// no whitespace, names unescaped and strictly ascending (so no repeats), and
// every value one the writer gives back byte for byte.
bool is_compact_form(std::string_view text, const std::vector<DataMember>& members) {
  // Adds up the length the compact form would have: two braces, a comma between members, and for
  // each member its name, its value and 3 bytes for two quotes and a colon. For {"a":1,"b":true}
  // that is 3 + 5 + 8 = 16.
  std::size_t size = 2 + (members.empty() ? 0 : members.size() - 1);
  for (std::size_t i = 0; i < members.size(); ++i) {
    const DataMember& m = members[i];
    if (m.name_escaped || m.form == DataMember::Form::Other) return false;
    if (i > 0 && !(members[i - 1].name < m.name)) return false;
    size += m.name.size() + 3 + m.value.size();
  }
  // Whitespace between the parts makes the text longer than the sum, so equal lengths rule it out.
  return size == text.size();
}

// A sufficient test of is_compact_form for the usual data text, without
// the reader: no whitespace, keys and string values of plain ASCII (no
// escapes), keys strictly ascending, the other values true, false or null.
// False says nothing: the text then goes the general way.
bool is_plain_compact_object(std::string_view t) {
  const std::size_t n = t.size();
  if (n < 2 || t[0] != '{') return false;
  if (t[1] == '}') return n == 2;
  std::size_t i = 1;
  std::string_view previous;
  // Reads one quoted string at i and gives its content without the quotes. The run must stop
  // exactly at a closing quote; if it stops at anything else, such as a backslash, the test fails.
  // i moves past the string only on success.
  auto plain_string = [&](std::string_view& out) {
    if (i >= n || t[i] != '"') return false;
    const std::size_t end = tm_models::plain_run_end(t, i + 1);
    if (end >= n || t[end] != '"') return false;
    out = t.substr(i + 1, end - i - 1);
    i = end + 1;
    return true;
  };
  // Each round takes a key, a colon, a value and the comma or brace after it.
  for (bool first = true;; first = false) {
    std::string_view key, value;
    // The first key is not compared, because previous is still empty then and an empty first key
    // would fail the strict test. For later keys the strict test also turns away repeats.
    if (!plain_string(key) || (!first && !(previous < key))) return false;
    previous = key;
    if (i >= n || t[i] != ':') return false;
    ++i;
    if (i < n && t[i] == '"') {
      if (!plain_string(value)) return false;
    } else {
      const std::string_view rest = t.substr(i);
      // Only the start of the rest is compared, so a word that merely begins like a literal gets
      // through here; the test for a brace or comma below then refuses {"a":truex}. Numbers,
      // arrays and nested objects give length 0 and are left to the general scan.
      std::size_t len = rest.starts_with("true") || rest.starts_with("null") ? 4 : rest.starts_with("false") ? 5 : 0;
      if (len == 0) return false;
      i += len;
    }
    if (i >= n) return false;
    // The closing brace must be the last byte, so trailing text or a final newline fails.
    if (t[i] == '}') return i + 1 == n;
    if (t[i] != ',') return false;
    // The next round must find a quote here, so a space after the comma or a trailing comma as in
    // {"a":true,} fails.
    ++i;
  }
}

}  // namespace

std::expected<Event, std::string> event_from_row(const Statement& s,
                                                 std::optional<std::pair<std::int64_t, std::int64_t>> clip) {
  Event e;
  auto text = row_head(s, clip, e);
  if (!text) return std::unexpected(std::move(text.error()));
  auto data = parse_data(*text);
  if (!data) return std::unexpected(std::move(data.error()));
  e.data = std::move(*data);
  return e;
}

std::expected<tm_models::CompactEvent, std::string> compact_event_from_row(
    const Statement& s, std::optional<std::pair<std::int64_t, std::int64_t>> clip, std::vector<DataMember>& members) {
  tm_models::CompactEvent e;
  auto text = row_head(s, clip, e);
  if (!text) return std::unexpected(std::move(text.error()));
  // The cheap test goes first, so members is filled only for text it turns down, such as {"n":5}.
  if (is_plain_compact_object(*text) || (scan_data_members(*text, members) && is_compact_form(*text, members))) {
    // Copied, because the view does not outlive the statement's current row.
    e.data_text.assign(*text);
    return e;
  }
  // Anything else (whitespace, nesting, fractions, escapes, repeated names)
  // goes through the value, as an ordinary read would.
  auto data = parse_data(*text);
  if (!data) return std::unexpected(std::move(data.error()));
  e.data_text.clear();
  tm_models::write_json(e.data_text, *data);
  return e;
}

// Chooses what the window queries read from. Below version 5 no index is named and SQLite picks
// its own plan; version 5 gets the starttime index; from version 6 the endtime index is used when
// prefers_endtime_index favours it. SQLite refuses to prepare a statement whose INDEXED BY names
// an index that does not exist, so these version tests must stay in step with the schema.
std::string DatastoreInstance::table_expression(const tm_models::Bucket& bucket, std::int64_t qs, std::int64_t qe,
                                                bool limited) const {
  if (user_version_ < 5) return "events";
  if (user_version_ >= 6 && prefers_endtime_index(bucket, qs, qe, limited))
    return "events INDEXED BY events_bucketrow_endtime_starttime_index";
  return "events INDEXED BY events_bucketrow_starttime_endtime_index";
}

// Stores the events in order and returns them with the row ids they ended up with. All spans are
// worked out first, so an event whose times cannot be converted fails the call before any row is
// written. A failure later on returns at once, and nothing here takes back the rows already
// written.
Result<std::vector<Event>> DatastoreInstance::insert_events(Connection& conn, std::string_view bucket_id,
                                                           std::vector<Event> events, InsertEffects* effects) {
  auto found = lookup(bucket_id);
  if (!found) return std::unexpected(found.error());
  tm_models::Bucket& bucket = **found;
  std::vector<std::pair<std::int64_t, std::int64_t>> spans;
  spans.reserve(events.size());
  for (const auto& e : events) {
    auto span = event_nanos_span(e);
    if (!span) return std::unexpected(span.error());
    spans.push_back(*span);
  }
  // With OR REPLACE, an event that carries the id of a row in this bucket overwrites that row.
  auto s = conn.prepare_cached(
      "INSERT OR REPLACE INTO events(bucketrow, id, starttime, endtime, data) VALUES (?1, ?2, ?3, ?4, ?5)");
  if (!s)
    return std::unexpected(DatastoreError::internal("Failed to prepare insert_events SQL statement: " + s.error().text()));

  // An id that names an event of another bucket is treated as absent: a
  // writer reaches only its own bucket's rows, so the event gets a new id
  // and the other bucket's event stays where it is.
  bool any_id = std::any_of(events.begin(), events.end(), [](const Event& e) { return e.id.has_value(); });
  // Stays empty when no event has an id, which spares the common batch a lookup per event.
  std::optional<Statement> owner;
  if (any_id) {
    auto o = conn.prepare_cached("SELECT bucketrow FROM events WHERE id = ?1");
    if (!o) return std::unexpected(DatastoreError::internal("Failed to prepare insert_events SQL statement: " + o.error().text()));
    owner.emplace(std::move(*o));
  }

  // Before any row is written, so no commit can show one the bound misses.
  if (!spans.empty()) {
    // One raise covers the batch, since the bound is a maximum: for spans 0 to 5 and 10 to 30 only
    // the second, 20 long, is passed on. The lengths are compared in 128 bits so that the
    // subtraction cannot overflow.
    auto longest = std::max_element(spans.begin(), spans.end(), [](const auto& a, const auto& b) {
      return static_cast<tm_models::i128>(a.second) - a.first < static_cast<tm_models::i128>(b.second) - b.first;
    });
    raise_duration(*bucket.bid, longest->first, longest->second);
  }

  std::string data;
  for (std::size_t i = 0; i < events.size(); ++i) {
    Event& e = events[i];
    // Looked up event by event, so rows written earlier in this batch count too: of two events
    // with id 7 in one batch, the second replaces the first.
    if (owner && e.id) {
      owner->bind(1, *e.id);
      auto row = owner->step();
      if (!row) {
        owner->reset();
        return std::unexpected(DatastoreError::internal(
            fmt::format("Failed to insert event: {}, {}", e.to_json(), row.error().text())));
      }
      if (*row) {
        auto b = owner->column_i64(0);
        // A bucketrow that cannot be read counts as foreign. If the id were kept for a foreign
        // row, OR REPLACE would remove the other bucket's event.
        if (!b || *b != *bucket.bid) e.id.reset();
      }
      // SQLite does not accept new bindings on a statement that has been stepped and not reset, so
      // this must happen before the next event uses it.
      owner->reset();
    }
    data.clear();
    tm_models::write_json(data, e.data);
    s->bind(1, *bucket.bid);
    s->bind(2, e.id);
    s->bind(3, spans[i].first);
    s->bind(4, spans[i].second);
    s->bind(5, std::string_view(data));
    auto r = s->step();
    if (!r) {
      s->reset();
      return std::unexpected(
          DatastoreError::internal(fmt::format("Failed to insert event: {}, {}", e.to_json(), r.error().text())));
    }
    s->reset();
    // Counted only after the row went in; data_bytes covers the JSON text alone, not the ids or
    // times.
    if (effects) {
      ++effects->written;
      effects->data_bytes += data.size();
    }
    // Must be read before the next insert on this connection changes it. It gives the right id
    // both for an event that kept its own and for one that was given a new id.
    e.id = conn.last_insert_rowid();
    widen_bucket_metadata(bucket, e);
  }
  return events;
}

// Runs the window query and hands each row to take, which builds the caller's result. The answer
// from take steers the loop: true goes on, false ends the read without an error, and an error text
// marks a row that is not a valid event. Rows come latest start first, with ties ordered by
// earlier end and then lower id.
Result<void> DatastoreInstance::read_event_rows(Connection& conn, std::string_view bucket_id,
                                                std::optional<Instant> start, std::optional<Instant> end,
                                                std::optional<std::uint64_t> limit, EventReadMode mode,
                                                const RowTaker& take) {
  auto found = lookup(bucket_id);
  if (!found) return std::unexpected(found.error());
  tm_models::Bucket& bucket = **found;
  if (window_outside_range(start, end)) return {};
  std::int64_t qs = window_start_nanos(start), qe = window_end_nanos(end);
  // A reversed window gives a warning and no rows, not an error. With qe equal to qs the query
  // still runs, and since both comparisons include their ends it finds events that touch that
  // instant.
  if (qe < qs) {
    TM_WARN(kTarget, "Endtime in event query was lower than starttime! (bucket {})", bucket_id);
    return {};
  }
  // SQLite takes a negative LIMIT as no limit. A limit above INT64_MAX is therefore capped,
  // because a plain cast would make it negative and lift it altogether.
  std::int64_t lim = -1;
  if (limit) lim = *limit > static_cast<std::uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<std::int64_t>(*limit);
  // When the bucket's longest duration is known, this lets the query leave out events that start
  // too early to reach the window: with qs at 1000 and a longest duration of 50, nothing that
  // starts before 950 can overlap. Without it the clause and its parameter ?5 are both left out,
  // and the result is the same at a higher cost.
  const std::optional<std::int64_t> lowest = lowest_overlapping_start(conn, bucket, qs);
  std::string sql = fmt::format(
      "SELECT id, starttime, endtime, data FROM {} WHERE bucketrow = ?1 AND endtime >= ?2 AND starttime <= ?3{} "
      "ORDER BY starttime DESC, endtime ASC, id ASC LIMIT ?4",
      table_expression(bucket, qs, qe, limit.has_value()), lowest ? " AND starttime >= ?5" : "");
  auto s = conn.prepare_cached(sql);
  if (!s) return std::unexpected(DatastoreError::internal("Failed to prepare get_events SQL statement: " + s.error().text()));
  s->bind(1, *bucket.bid);
  s->bind(2, qs);
  s->bind(3, qe);
  s->bind(4, lim);
  if (lowest) s->bind(5, *lowest);
  std::optional<std::pair<std::int64_t, std::int64_t>> clip;
  // In the other modes clip stays empty and events keep their stored bounds, even where these
  // reach outside the window.
  if (mode == EventReadMode::Clipped) clip = std::pair{qs, qe};
  for (;;) {
    auto row = s->step();
    if (!row) {
      std::string msg = fmt::format("Failed to read events in bucket {}: {}", bucket_id, row.error().text());
      // RawStrict reports a failed step as an error. The other modes log it and return success
      // with the rows taken so far.
      if (mode == EventReadMode::RawStrict) return std::unexpected(DatastoreError::internal(msg));
      TM_WARN(kTarget, "{}", msg);
      break;
    }
    if (!*row) break;
    auto more = take(*s, clip);
    if (!more) {
      std::string msg = fmt::format("Corrupt event in bucket {}: {}", bucket_id, more.error());
      // RawStrict gives up at the first bad row, while the other modes log and skip it. A skipped
      // row has already used up part of the SQL LIMIT, so a limit of 10 with one bad row yields
      // nine events.
      if (mode == EventReadMode::RawStrict) return std::unexpected(DatastoreError::corrupt_event(msg));
      TM_WARN(kTarget, "{}", msg);
      continue;
    }
    // write_event_list_json stops the read this way after a failed write and reports that error
    // itself.
    if (!*more) break;
  }
  return {};
}

Result<std::vector<Event>> DatastoreInstance::get_events(Connection& conn, std::string_view bucket_id,
                                                        std::optional<Instant> start, std::optional<Instant> end,
                                                        std::optional<std::uint64_t> limit, EventReadMode mode) {
  std::vector<Event> out;
  auto r = read_event_rows(conn, bucket_id, start, end, limit, mode,
                           [&](const Statement& s, auto clip) -> std::expected<bool, std::string> {
                             auto e = event_from_row(s, clip);
                             // read_event_rows decides by mode whether this skips the row or fails
                             // the read.
                             if (!e) return std::unexpected(std::move(e.error()));
                             out.push_back(std::move(*e));
                             return true;
                           });
  if (!r) return std::unexpected(std::move(r.error()));
  return out;
}

// Reads the whole window without a limit, clipped, and keeps the data as text. The events are
// gathered in blocks, so a long result does not need one ever larger array.
Result<CompactEventBlocks> DatastoreInstance::get_events_compact(Connection& conn, std::string_view bucket_id,
                                                                 std::optional<Instant> start,
                                                                 std::optional<Instant> end) {
  CompactEventBlocks out;
  // Declared outside the lambda so that rows share its storage.
  std::vector<DataMember> members;
  auto r = read_event_rows(conn, bucket_id, start, end, std::nullopt, EventReadMode::Clipped,
                           [&](const Statement& s, auto clip) -> std::expected<bool, std::string> {
                             auto e = compact_event_from_row(s, clip, members);
                             if (!e) return std::unexpected(std::move(e.error()));
                             if (out.empty() || out.back().size() == kCompactEventBlock) {
                               out.emplace_back();
                               // The size is tested after emplace_back, so 1 means the first
                               // block. That one starts with room for 1024 events to keep short
                               // results small; later blocks reserve their full size at once and
                               // do not reallocate as they fill.
                               out.back().reserve(out.size() == 1 ? 1024 : kCompactEventBlock);
                             }
                             out.back().push_back(std::move(*e));
                             return true;
                           });
  if (!r) return std::unexpected(std::move(r.error()));
  return out;
}

// Counts with the same overlap conditions as read_event_rows, so events that only touch an end of
// the window are included. The data column is not parsed, so a row that get_events would skip as
// corrupt still counts.
Result<std::int64_t> DatastoreInstance::get_event_count(Connection& conn, std::string_view bucket_id,
                                                       std::optional<Instant> start, std::optional<Instant> end) {
  auto found = lookup(bucket_id);
  if (!found) return std::unexpected(found.error());
  tm_models::Bucket& bucket = **found;
  if (window_outside_range(start, end)) return std::int64_t{0};
  std::int64_t qs = window_start_nanos(start), qe = window_end_nanos(end);
  if (qe < qs) {
    TM_WARN(kTarget, "Endtime in event count query was lower than starttime!");
    return std::int64_t{0};
  }
  const std::optional<std::int64_t> lowest = lowest_overlapping_start(conn, bucket, qs);
  std::string sql = fmt::format("SELECT count(*) FROM {} WHERE bucketrow = ?1 AND endtime >= ?2 AND starttime <= ?3{}",
                                table_expression(bucket, qs, qe, false), lowest ? " AND starttime >= ?4" : "");
  auto s = conn.prepare_cached(sql);
  if (!s)
    return std::unexpected(DatastoreError::internal("Failed to prepare get_event_count SQL statement: " + s.error().text()));
  s->bind(1, *bucket.bid);
  s->bind(2, qs);
  s->bind(3, qe);
  // The parameter is ?4 here and not ?5, because this query has no LIMIT.
  if (lowest) s->bind(4, *lowest);
  auto fail = [](const std::string& why) {
    return std::unexpected(DatastoreError::internal("Failed to query get_event_count SQL statement: " + why));
  };
  auto row = s->step();
  if (!row) return fail(row.error().text());
  // count(*) gives a row even when nothing matches, so having none is an error and not a count of
  // zero.
  if (!*row) return fail("Query returned no rows");
  auto n = s->column_i64(0);
  if (!n) return fail(n.error());
  return *n;
}

// The id must belong to this bucket; one that names another bucket's event gives NoSuchEvent. The
// bounds come back unclipped, and a row that cannot be read is an error here, not skipped.
Result<Event> DatastoreInstance::get_event(Connection& conn, std::string_view bucket_id, std::int64_t event_id) {
  auto found = lookup(bucket_id);
  if (!found) return std::unexpected(found.error());
  tm_models::Bucket& bucket = **found;
  auto s = conn.prepare_cached("SELECT id, starttime, endtime, data FROM events WHERE bucketrow = ?1 AND id = ?2 LIMIT 1 ;");
  if (!s) return std::unexpected(DatastoreError::internal("Failed to prepare get_event SQL statement: " + s.error().text()));
  s->bind(1, *bucket.bid);
  s->bind(2, event_id);
  auto row = s->step();
  if (!row) return std::unexpected(DatastoreError::internal("Failed to map get_event SQL statement: " + row.error().text()));
  if (!*row) return std::unexpected(DatastoreError::no_such_event(std::string(bucket_id), event_id));
  auto e = event_from_row(*s, std::nullopt);
  if (!e) return std::unexpected(DatastoreError::internal("Failed to map get_event SQL statement: " + e.error()));
  return std::move(*e);
}

// An id that is not in the bucket matches nothing and is passed over silently. The first failing
// delete ends the call, leaving earlier ones done and the refresh below not run.
Result<void> DatastoreInstance::delete_events_by_id(Connection& conn, std::string_view bucket_id,
                                                    const std::vector<std::int64_t>& ids) {
  auto found = lookup(bucket_id);
  if (!found) return std::unexpected(found.error());
  tm_models::Bucket& bucket = **found;
  const std::string sql = "DELETE FROM events WHERE bucketrow = ?1 AND id = ?2";
  for (std::int64_t id : ids) {
    auto s = conn.prepare_cached(sql);
    if (!s)
      return std::unexpected(DatastoreError::internal("Failed to prepare delete_events_by_id SQL statement: " + s.error().text()));
    s->bind(1, *bucket.bid);
    s->bind(2, id);
    if (auto r = s->run(); !r)
      return std::unexpected(DatastoreError::internal(
          fmt::format("Failed to delete event with id {} in bucket {}: {}", id, bucket_id, r.error().text())));
  }
  // Runs once after all deletes, and for an empty id list as well. The duration bound is not
  // lowered, since one that is too large only makes reads scan more.
  return refresh_bucket_bounds(conn, bucket);
}

// Overwrites the times and data of the row that event_id names within the bucket. The id inside
// event is not used, and whether the row is the latest one is not checked here.
Result<void> DatastoreInstance::replace_last_event(Connection& conn, std::string_view bucket_id, std::int64_t event_id,
                                                   const Event& event) {
  auto found = lookup(bucket_id);
  if (!found) return std::unexpected(found.error());
  tm_models::Bucket& bucket = **found;
  auto s = conn.prepare_cached(
      "UPDATE events SET starttime = ?2, endtime = ?3, data = ?4 WHERE bucketrow = ?1 AND id = ?5");
  if (!s)
    return std::unexpected(DatastoreError::internal("Failed to prepare replace_last_event SQL statement: " + s.error().text()));
  auto span = event_nanos_span(event);
  if (!span) return std::unexpected(span.error());
  // Must come before the update, so that no reader can see the longer event while its bound is
  // still too short. If the update then fails, the bound is merely larger than needed.
  raise_duration(*bucket.bid, span->first, span->second);
  std::string data;
  tm_models::write_json(data, event.data);
  s->bind(1, *bucket.bid);
  s->bind(2, span->first);
  s->bind(3, span->second);
  s->bind(4, std::string_view(data));
  s->bind(5, event_id);
  if (auto r = s->run(); !r)
    return std::unexpected(DatastoreError::internal("Failed to execute replace_last_event SQL statement: " + r.error().text()));
  // An UPDATE that matches no row still succeeds in SQLite, so only the change count shows that
  // the id is gone or belongs to another bucket. The metadata is widened only once a row has
  // changed.
  if (conn.changes() == 0)
    return std::unexpected(DatastoreError::internal(
        fmt::format("replace_last_event matched 0 rows for event_id {} - cache/DB inconsistency", event_id)));
  widen_bucket_metadata(bucket, event);
  return {};
}

}  // namespace tm_datastore
