#include "tm_server/endpoints/events_write.hpp"

#include <algorithm>
#include <fmt/format.h>

#include <mutex>
#include <thread>
#include <unordered_set>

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

// Holds the write lock. Heartbeats queue on it back to back, each holding it
// only for one datastore round trip, so a waiter first spins briefly: it is
// then awake when the lock frees instead of paying a futex wake-up on the
// path every write waits for.
class WriteLockGuard {
 public:
  explicit WriteLockGuard(std::mutex& mu) : mu_(mu) {
    // About one lock hold long; yields now and then so that a spinning
    // waiter never starves the datastore worker on a busy machine.
    for (int i = 1; i <= 1024; ++i) {
      if (mu_.try_lock()) return;
      if (i % 128 == 0)
        std::this_thread::yield();
      else
        __builtin_ia32_pause();
    }
    mu_.lock();
  }
  ~WriteLockGuard() { unlock(); }
  WriteLockGuard(const WriteLockGuard&) = delete;
  WriteLockGuard& operator=(const WriteLockGuard&) = delete;
  // Releases the lock early (once).
  void unlock() {
    if (held_) mu_.unlock();
    held_ = false;
  }

 private:
  std::mutex& mu_;
  bool held_ = true;
};

TimeRange range_of(const Event& e) { return {e.timestamp, e.calculate_endtime()}; }

// The range of the stored event of this bucket with this id: an insert by id
// replaces only an event of its own bucket (another bucket's id is treated
// as absent and changes nothing there).
std::optional<TimeRange> replaced_range(const tm_datastore::Datastore& ds, const std::string& bucket_id,
                                        std::int64_t id) {
  auto own = ds.get_event(bucket_id, id);
  if (own) return range_of(*own);
  return std::nullopt;
}

std::optional<Outcome> refuse_negative_duration(const Event& e) {
  if (!e.duration.is_negative()) return std::nullopt;
  auto m = negative_duration_message(e.duration);
  TM_WARN(kTarget, "{}", m);
  return reply_error(HttpErrorJson{400, std::move(m)});
}

}  // namespace

std::string negative_duration_message(tm_models::Span duration) {
  auto millis = static_cast<std::int64_t>(duration.total_nanos() / 1'000'000);  // toward zero
  double secs = static_cast<double>(millis) / 1000.0;
  if (secs == 0) secs = 0;  // a cut to zero shows as "0", never "-0"
  return fmt::format("Invalid event: duration must be non-negative, got {}s", tm_models::f64_plain(secs));
}

std::string negative_pulsetime_message(double pulsetime) {
  return fmt::format("Invalid pulsetime: must be non-negative, got {}", tm_models::f64_plain(pulsetime));
}

std::expected<BulkDeleteRequest, tm_models::JsonError> read_bulk_delete_request(std::string_view text,
                                                                               std::size_t keep) {
  using tm_models::JsonReader;
  constexpr std::string_view kExpected = "struct BulkDeleteRequest";
  JsonReader r(text);
  auto shape = r.begin_map_only(kExpected);
  if (!shape) return std::unexpected(shape.error());
  auto body = [&]() -> JsonReader::Result<BulkDeleteRequest> {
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
  if (auto e = r.end(); !e) return std::unexpected(e.error());
  return out;
}

void bucket_events_create(Request& req, Reply reply) {
  auto* state = req.state<ServerState>();
  if (!state) return reply.complete(Outcome::error(500));
  auto events = api_json<std::vector<Event>>(req, [](std::string_view t) { return tm_models::deserialize_event_list(t); });
  if (!events) return reply.complete(Outcome::error(events.error()));
  const std::string bucket_id = path_param(req, "bucket_id");

  WriteLockGuard lock(state->write_lock);
  for (const auto& e : *events)
    if (auto refused = refuse_negative_duration(e)) return reply.complete(std::move(*refused));

  std::vector<TimeRange> ranges;
  ranges.reserve(events->size());
  for (const auto& e : *events) ranges.push_back(range_of(e));
  const bool replaces = std::ranges::any_of(*events, [](const Event& e) { return e.id.has_value(); });
  if (replaces) {
    // The replaced events' ranges are read first, under the lock.
    for (const auto& e : *events)
      if (e.id)
        if (auto old = replaced_range(state->datastore, bucket_id, *e.id)) ranges.push_back(*old);
    auto inserted = state->datastore.insert_events(bucket_id, *events);
    if (!inserted) return reply.complete(reply_datastore_error(std::move(inserted.error())));
    state->cache->record_write(std::move(ranges));
    lock.unlock();
    return reply.complete(reply_json(event_list_json(*inserted)));
  }
  // New events only: as for a heartbeat, the lock is let go once they are
  // queued, and no request thread waits for the writer.
  state->datastore.insert_events_later(
      bucket_id, std::move(*events),
      [state, ranges = std::move(ranges), reply = std::move(reply)](tm_datastore::Result<std::vector<Event>> stored) mutable {
        reply.complete_with([state, ranges = std::move(ranges), stored = std::move(stored)]() mutable -> Outcome {
          if (!stored) return reply_datastore_error(std::move(stored.error()));
          state->cache->record_write(std::move(ranges));
          return reply_json(event_list_json(*stored));
        });
      },
      [&] { lock.unlock(); });
}

void bucket_events_heartbeat(Request& req, Reply reply) {
  auto* state = req.state<ServerState>();
  if (!state) return reply.complete(Outcome::error(500));
  // The query comes before the body.
  auto raw = req.query("pulsetime");
  auto pulsetime = raw ? parse_f64_param(*raw) : std::nullopt;
  if (!pulsetime) return reply.complete(Outcome::forward(422));
  auto heartbeat = api_json<Event>(req, [](std::string_view t) { return Event::deserialize(t); });
  if (!heartbeat) return reply.complete(Outcome::error(heartbeat.error()));
  const std::string bucket_id = path_param(req, "bucket_id");

  WriteLockGuard lock(state->write_lock);
  if (*pulsetime < 0) {
    auto m = negative_pulsetime_message(*pulsetime);
    TM_WARN(kTarget, "{}", m);
    return reply.complete(reply_error(HttpErrorJson{400, std::move(m)}));
  }
  if (auto refused = refuse_negative_duration(*heartbeat)) return reply.complete(std::move(*refused));
  TimeRange sent = range_of(*heartbeat);
  // The writer answers in queue order, so the lock is let go once the
  // heartbeat is queued: the next write queues behind it while this one is
  // served. The answer comes on the writer's thread; the rest is done on a
  // request worker, so the writer goes straight on to the next request.
  state->datastore.heartbeat_later(
      bucket_id, std::move(*heartbeat), *pulsetime,
      [state, sent, reply = std::move(reply)](tm_datastore::Result<Event> merged) mutable {
        reply.complete_with([state, sent, merged = std::move(merged)]() mutable -> Outcome {
          if (!merged) return reply_datastore_error(std::move(merged.error()));
          // Recorded before the reply: a client that has its answer finds
          // the write in the log.
          state->cache->record_write({range_of(*merged), sent});
          return reply_json(merged->to_json());
        });
      },
      [&] { lock.unlock(); });
}

Outcome bucket_events_delete_by_id(Request& req) {
  auto* state = req.state<ServerState>();
  if (!state) return Outcome::error(500);
  auto id = parse_i64_param(path_param(req, "event_id"));
  if (!id) return Outcome::forward(422);
  const std::string bucket_id = path_param(req, "bucket_id");

  WriteLockGuard lock(state->write_lock);
  auto found = state->datastore.get_event(bucket_id, *id);
  auto deleted = state->datastore.delete_events_by_id(bucket_id, {*id});
  if (!deleted) return reply_datastore_error(std::move(deleted.error()));
  if (found) state->cache->record_write({range_of(*found)});
  return reply_empty();
}

Outcome bucket_events_delete_many(Request& req) {
  auto* state = req.state<ServerState>();
  if (!state) return Outcome::error(500);
  // The plain JSON guard: statuses only, no text for the catchers.
  auto text = req.body("json");
  if (!text) return Outcome::error(text.error().too_large ? 413 : 400);
  auto request = read_bulk_delete_request(*text);
  if (!request) return Outcome::error(request.error().is_data() ? 422 : 400);
  if (request->count > kMaxBulkDeleteIds)
    return reply_error(HttpErrorJson{
        413, fmt::format("Too many ids in bulk delete request: {} (max {})", request->count, kMaxBulkDeleteIds)});
  const auto* ids = &request->ids;
  const std::string bucket_id = path_param(req, "bucket_id");

  WriteLockGuard lock(state->write_lock);
  if (auto b = state->datastore.get_bucket(bucket_id); !b) return reply_datastore_error(std::move(b.error()));
  std::unordered_set<std::int64_t> seen;
  std::vector<Event> found;
  std::vector<std::int64_t> found_ids;
  for (std::int64_t id : *ids) {
    if (!seen.insert(id).second) continue;
    auto e = state->datastore.get_event(bucket_id, id);
    if (e) {
      found.push_back(std::move(*e));
      found_ids.push_back(id);
    } else if (e.error().kind != DatastoreError::Kind::NoSuchEvent) {
      return reply_datastore_error(std::move(e.error()));
    }
  }
  if (found.empty()) return reply_json("0");
  std::vector<TimeRange> ranges;
  for (const auto& e : found) ranges.push_back(range_of(e));
  auto deleted = state->datastore.delete_events_by_id(bucket_id, std::move(found_ids));
  // Some events may be gone even when the deletion failed part-way.
  state->cache->record_write(std::move(ranges));
  if (!deleted) return reply_datastore_error(std::move(deleted.error()));
  std::string body;
  tm_models::append_u64(body, found.size());
  return reply_json(std::move(body));
}

}  // namespace tm_server::endpoints
