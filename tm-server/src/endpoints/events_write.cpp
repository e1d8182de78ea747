/*
 * Takes requests that store events in a bucket, merge a heartbeat into it or delete events from
 * it. A handler checks path, query and body first and answers bad input itself, so nothing is
 * queued for it. What passes goes to one of the datastore's `_later` calls with a callback that
 * owns the reply. The callback hands the result on through `complete_with`, where the touched time
 * ranges are recorded in the state's cache and the answer is built. The state is captured weakly
 * there, and a request that outlives it ends in 500.
 */
#include "tm_server/endpoints/events_write.hpp"

#include <algorithm>
#include <fmt/format.h>

#include <memory>

#include "tm_models/event.hpp"
#include "tm_models/json_reader.hpp"
#include "tm_models/number_text.hpp"
#include "tm_platform/log.hpp"
#include "tm_server/endpoints/params.hpp"
#include "resource_reply.hpp"

namespace tm_server::endpoints {

using namespace detail;
using tm_datastore::DatastoreError;
using tm_models::Event;

namespace {

constexpr std::string_view kTarget = "tm_server::endpoints::bucket";

// The handlers call this on a client's events only after negative durations are refused, so that
// the end does not come before the start.
TimeRange range_of(const Event& e) { return {e.timestamp, e.calculate_endtime()}; }

TimeRange range_of(const tm_datastore::StoredSpan& s) { return {s.start, s.end}; }

// Gives the finished 400 reply for a negative duration and nothing for zero or more, so a caller
// only has to send what it gets and stop.
std::optional<Outcome> refuse_negative_duration(const Event& e) {
  if (!e.duration.is_negative()) return std::nullopt;
  auto m = negative_duration_message(e.duration);
  TM_WARN(kTarget, "{}", m);
  return reply_error(HttpErrorJson{400, std::move(m)});
}

}  // namespace

std::string negative_duration_message(tm_models::Span duration) {
  // The message works in whole milliseconds: -1,500,000,000 ns becomes -1500 and then -1.5. A span
  // under a millisecond, say -400,000 ns, is cut to 0, so the text can show 0 although the
  // duration was negative.
  auto millis = static_cast<std::int64_t>(duration.total_nanos() / 1'000'000);  // toward zero
  double secs = static_cast<double>(millis) / 1000.0;
  if (secs == 0) secs = 0;  // a cut to zero shows as "0", never "-0"
  return fmt::format("Invalid event: duration must be non-negative, got {}s", tm_models::f64_plain(secs));
}

std::string negative_pulsetime_message(double pulsetime) {
  return fmt::format("Invalid pulsetime: must be non-negative, got {}", tm_models::f64_plain(pulsetime));
}

// Reads an object with an `ids` array in one pass, storing at most `keep` ids but counting them
// all. With `keep` at 2, [5, 6, 7] gives the ids 5 and 6 and a count of 3. Repeated ids count each
// time, other keys are skipped, and a missing or second `ids` is an error.
std::expected<BulkDeleteRequest, tm_models::JsonError> read_bulk_delete_request(std::string_view text,
                                                                               std::size_t keep) {
  using tm_models::JsonReader;
  constexpr std::string_view kExpected = "struct BulkDeleteRequest";
  JsonReader r(text);
  auto shape = r.begin_map_only(kExpected);
  if (!shape) return std::unexpected(shape.error());
  // A lambda, so that its early returns, error or value, all pass through the one `finish` call
  // for the object. The array reader inside works the same way.
  auto body = [&]() -> JsonReader::Result<BulkDeleteRequest> {
    // Unset means the key has not been seen, which differs from an empty array: that gives a
    // request with a count of 0.
    std::optional<BulkDeleteRequest> ids;
    auto read_ids = [&]() -> JsonReader::Result<BulkDeleteRequest> {
      auto s = r.begin_seq_only("a sequence");
      if (!s) return std::unexpected(s.error());
      BulkDeleteRequest out;
      auto elems = [&]() -> JsonReader::Result<BulkDeleteRequest> {
        bool first = true;
        while (true) {
          auto more = r.next_element(first);
          if (!more) return std::unexpected(more.error());
          if (!*more) return std::move(out);
          auto v = r.read_i64("i64");
          if (!v) return std::unexpected(v.error());
          // An id past the limit takes no memory but has been parsed by now, so a bad one fails
          // the request wherever it stands in the list.
          if (out.ids.size() < keep) out.ids.push_back(*v);
          ++out.count;
        }
      };
      return r.finish(*s, elems());
    };
    bool first = true;
    while (true) {
      auto key = r.next_key(first);
      if (!key) return std::unexpected(key.error());
      if (!*key) break;
      if (**key == "ids") {
        // Tested before the value is read, so a second `ids` is reported as a duplicate even if
        // its value is malformed too.
        if (ids) return std::unexpected(r.at_key(tm_models::duplicate_field("ids")));
        auto v = read_ids();
        if (!v) return std::unexpected(v.error());
        ids = std::move(*v);
      } else if (auto s = r.skip_value(); !s) {
        return std::unexpected(s.error());
      }
    }
    if (!ids) return std::unexpected(tm_models::missing_field("ids"));
    return std::move(*ids);
  };
  auto out = r.finish(*shape, body());
  if (!out) return out;
  // Checked only after the object was read without error, so a fault inside it is reported ahead
  // of anything that follows it.
  if (auto e = r.end(); !e) return std::unexpected(e.error());
  return out;
}

// A body that could not be read counts as small too: there is no list to work through, only an
// error to answer. A body of exactly 262,144 bytes is still small.
bool small_event_list(Request& req) {
  constexpr std::size_t kLightBytes = 256 * 1024;
  auto body = req.body("json");
  return !body || body->size() <= kLightBytes;
}

void bucket_events_create(Request& req, Reply reply) {
  auto* state = req.state<ServerState>();
  if (!state) return reply.complete(Outcome::error(500));
  auto events = api_json<std::vector<Event>>(req, [](std::string_view t) { return tm_models::deserialize_event_list(t); });
  if (!events) return reply.complete(Outcome::error(events.error()));
  const std::string bucket_id = path_param(req, "bucket_id");
  // The whole list is checked before any of it is queued, so one negative duration refuses the
  // request and none of its events are stored.
  for (const auto& e : *events)
    if (auto refused = refuse_negative_duration(e)) return reply.complete(std::move(*refused));

  // Taken now because the events themselves are moved into the store call below.
  std::vector<TimeRange> ranges;
  ranges.reserve(events->size());
  for (const auto& e : *events) ranges.push_back(range_of(e));
  // What events with ids replace is read on the writer, in the request that
  // replaces them, so nothing can slip in between; no request thread waits.
  state->datastore.store_events_later(
      bucket_id, std::move(*events),
      [owner = state->weak_from_this(), ranges = std::move(ranges),
       reply = std::move(reply)](tm_datastore::Result<tm_datastore::StoredEvents> stored) mutable {
        reply.complete_with([owner, ranges = std::move(ranges), stored = std::move(stored)]() mutable -> Outcome {
          // Locked only when the answer is built, so a waiting request does not keep the server
          // state alive.
          auto state = owner.lock();
          if (!state) return Outcome::error(500);
          if (!stored) {
            note_failed_write(*state->cache, stored.error());
            return reply_datastore_error(std::move(stored.error()));
          }
          // A replaced event changes the time it used to cover as well. If one moves from
          // 10:00-10:05 to 11:00-11:05, both ranges must be recorded.
          for (const auto& old : stored->replaced) ranges.push_back(range_of(old));
          // Recorded before the reply: a client that has its answer finds
          // the write in the log.
          state->cache->record_write(std::move(ranges));
          return reply_json(event_list_json(stored->events));
        });
      });
}

void bucket_events_heartbeat(Request& req, Reply reply) {
  auto* state = req.state<ServerState>();
  if (!state) return reply.complete(Outcome::error(500));
  // The query comes before the body.
  auto raw = req.query("pulsetime");
  // A missing `pulsetime` and one that does not parse both end up empty here and get the same 422.
  auto pulsetime = raw ? parse_f64_param(*raw) : std::nullopt;
  if (!pulsetime) return reply.complete(Outcome::forward(422));
  auto heartbeat = api_json<Event>(req, [](std::string_view t) { return Event::deserialize(t); });
  if (!heartbeat) return reply.complete(Outcome::error(heartbeat.error()));
  const std::string bucket_id = path_param(req, "bucket_id");

  // The sign is checked only after the body was parsed, so a request with a negative pulsetime and
  // a bad body gets the body's error.
  if (*pulsetime < 0) {
    auto m = negative_pulsetime_message(*pulsetime);
    TM_WARN(kTarget, "{}", m);
    return reply.complete(reply_error(HttpErrorJson{400, std::move(m)}));
  }
  if (auto refused = refuse_negative_duration(*heartbeat)) return reply.complete(std::move(*refused));
  // Copied out before the heartbeat is moved away. It is recorded along with the merged event's
  // range.
  TimeRange sent = range_of(*heartbeat);
  // The writer answers in queue order. The answer comes on the writer's
  // thread; the rest is done on a request worker, so the writer goes
  // straight on to the next request.
  state->datastore.heartbeat_later(
      bucket_id, std::move(*heartbeat), *pulsetime,
      [owner = state->weak_from_this(), sent, reply = std::move(reply)](tm_datastore::Result<Event> merged) mutable {
        reply.complete_with([owner, sent, merged = std::move(merged)]() mutable -> Outcome {
          auto state = owner.lock();
          if (!state) return Outcome::error(500);
          if (!merged) return reply_datastore_error(std::move(merged.error()));
          // Recorded before the reply: a client that has its answer finds
          // the write in the log.
          state->cache->record_write({range_of(*merged), sent});
          return reply_json(merged->to_json());
        });
      });
}

namespace {

// Deletes the ids on the writer (lookups first, in the same request) and
// answers with `answer(count)` once the ranges of what went are recorded.
void delete_events(ServerState& state, const std::string& bucket_id, std::vector<std::int64_t> ids, Reply reply,
                   Outcome (*answer)(std::uint64_t)) {
  // `answer` is a plain function pointer, so the lambdas passed for it must capture nothing and
  // can use only the count.
  state.datastore.delete_events_later(
      bucket_id, std::move(ids),
      [owner = state.weak_from_this(), answer,
       reply = std::move(reply)](tm_datastore::Result<tm_datastore::DeletedEvents> deleted) mutable {
        reply.complete_with([owner, answer, deleted = std::move(deleted)]() mutable -> Outcome {
          auto state = owner.lock();
          if (!state) return Outcome::error(500);
          if (!deleted) {
            note_failed_write(*state->cache, deleted.error());
            return reply_datastore_error(std::move(deleted.error()));
          }
          std::vector<TimeRange> ranges;
          for (const auto& s : deleted->spans) ranges.push_back(range_of(s));
          // When no spans come back, nothing is recorded, but the client still gets the normal
          // answer with the datastore's count.
          if (!ranges.empty()) state->cache->record_write(std::move(ranges));
          return answer(deleted->count);
        });
      });
}

}  // namespace

// Runs as a bulk delete of one id. The count is ignored, so the reply is empty whether or not an
// event was removed, as long as the datastore reports no error.
void bucket_events_delete_by_id(Request& req, Reply reply) {
  auto* state = req.state<ServerState>();
  if (!state) return reply.complete(Outcome::error(500));
  auto id = parse_i64_param(path_param(req, "event_id"));
  if (!id) return reply.complete(Outcome::forward(422));
  delete_events(*state, path_param(req, "bucket_id"), {*id}, std::move(reply),
                [](std::uint64_t) { return reply_empty(); });
}

void bucket_events_delete_many(Request& req, Reply reply) {
  auto* state = req.state<ServerState>();
  if (!state) return reply.complete(Outcome::error(500));
  // The plain JSON guard: statuses only, no text for the catchers.
  auto text = req.body("json");
  if (!text) return reply.complete(Outcome::error(text.error().too_large ? 413 : 400));
  auto request = read_bulk_delete_request(*text);
  if (!request) return reply.complete(Outcome::error(request.error().is_data() ? 422 : 400));
  // Compares `count`, not `ids.size()`: the stored ids stop growing at the reader's limit and
  // would hide how long the list really was.
  if (request->count > kMaxBulkDeleteIds)
    return reply.complete(reply_error(HttpErrorJson{
        413, fmt::format("Too many ids in bulk delete request: {} (max {})", request->count, kMaxBulkDeleteIds)}));
  delete_events(*state, path_param(req, "bucket_id"), std::move(request->ids), std::move(reply),
                [](std::uint64_t count) {
                  // The body is the bare number, which is a complete JSON document by itself.
                  std::string body;
                  tm_models::append_u64(body, count);
                  return reply_json(std::move(body));
                });
}

}  // namespace tm_server::endpoints
