#include "tm_server/endpoints/events_read.hpp"

#include <fmt/format.h>

#include "tm_models/number_text.hpp"
#include "tm_platform/log.hpp"
#include "tm_platform/os_error.hpp"
#include "tm_platform/staging_file.hpp"
#include "tm_server/endpoints/params.hpp"
#include "tm_server/endpoints/time_param.hpp"
#include "resource_reply.hpp"
#include "staged_reply.hpp"

namespace tm_server::endpoints {

using namespace detail;

namespace {

constexpr std::string_view kTarget = "tm_server::endpoints::bucket";

// Listings limited to this many events are built in memory on the writer:
// at that size the staging file, the commit and the hand-over to a reader
// cost more than the list's memory. Longer ones, and every listing without
// a limit, go through a file.
constexpr std::uint64_t kInMemoryListingMax = 1000;

HttpErrorJson listing_failed(std::string why) {
  TM_ERROR(kTarget, "Failed to list events: {}", why);
  return HttpErrorJson{500, std::move(why)};
}

// The list written into a staging file and sent from it, so that memory
// stays flat however many events it holds. The reader writes it from a
// snapshot taken after the writer has committed, so it holds every write
// acknowledged before the request, as the writer would have read them; a
// long listing then never holds up writes. Without a reader, or when that
// commit fails, the writer writes it.
Outcome staged_listing(ServerState& state, const std::string& bucket_id, const EventWindow& w) {
  auto staging = tm_platform::StagingFile::create(state.staging_folder);
  if (!staging)
    return reply_error(listing_failed(
        fmt::format("Failed to create event list staging file: {}", tm_platform::os_error_text(staging.error()))));
  const tm_datastore::Datastore& source =
      state.reader && state.datastore.force_commit() ? *state.reader : state.datastore;
  auto listed = source.list_events_json(bucket_id, w.start, w.end, w.limit, std::move(*staging));
  if (!listed) {
    if (listed.error().kind == tm_datastore::DatastoreError::Kind::NoSuchBucket)
      return reply_datastore_error(std::move(listed.error()));
    return reply_error(listing_failed(HttpErrorJson::from_datastore_error(std::move(listed.error())).message));
  }
  auto reply = staged_reply(200, "application/json", std::move(listed->file), listed->size);
  if (!reply)
    return reply_error(listing_failed(
        fmt::format("Failed to rewind event list staging file: {}", tm_platform::os_error_text(reply.error()))));
  return Outcome::success(std::move(*reply));
}

}  // namespace

std::expected<tm_models::Event, HttpErrorJson> get_event_or_error(const tm_datastore::Datastore& ds,
                                                                  const std::string& bucket_id, std::int64_t event_id) {
  auto e = ds.get_event(bucket_id, event_id);
  if (!e) return std::unexpected(HttpErrorJson::from_datastore_error(std::move(e.error())));
  return std::move(*e);
}

bool listing_held_in_memory(Request& req) {
  auto w = parse_event_window(req);
  return !w || (w->limit && *w->limit <= kInMemoryListingMax);
}

void bucket_events_get(Request& req, Reply reply) {
  auto* state = req.state<ServerState>();
  if (!state) return reply.complete(Outcome::error(500));
  auto w = parse_event_window(req);
  if (!w) return reply.complete(reply_error(std::move(w.error())));
  // On the heavy pool (see listing_held_in_memory), so it may wait.
  if (!w->limit || *w->limit > kInMemoryListingMax)
    return reply.complete(staged_listing(*state, path_param(req, "bucket_id"), *w));
  answer_from_writer<tm_datastore::Response::EventList>(
      *state, tm_datastore::Command::GetEvents{path_param(req, "bucket_id"), w->start, w->end, w->limit, false},
      std::move(reply), [](tm_datastore::Response::EventList l) { return reply_json(event_list_json(l.events)); });
}

void bucket_events_get_single(Request& req, Reply reply) {
  auto* state = req.state<ServerState>();
  if (!state) return reply.complete(Outcome::error(500));
  auto id = parse_i64_param(path_param(req, "event_id"));
  if (!id) return reply.complete(Outcome::forward(422));
  answer_from_writer<tm_datastore::Response::Event>(
      *state, tm_datastore::Command::GetEvent{path_param(req, "bucket_id"), *id}, std::move(reply),
      [](tm_datastore::Response::Event e) { return reply_json(e.event.to_json()); });
}

void bucket_event_count(Request& req, Reply reply) {
  auto* state = req.state<ServerState>();
  if (!state) return reply.complete(Outcome::error(500));
  auto w = parse_event_window(req);
  if (!w) return reply.complete(reply_error(std::move(w.error())));
  answer_from_writer<tm_datastore::Response::Count>(
      *state, tm_datastore::Command::GetEventCount{path_param(req, "bucket_id"), w->start, w->end}, std::move(reply),
      [](tm_datastore::Response::Count n) {
        std::string body;
        tm_models::append_i64(body, n.count);
        return reply_json(std::move(body));
      });
}

}  // namespace tm_server::endpoints
