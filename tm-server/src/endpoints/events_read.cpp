#include "tm_server/endpoints/events_read.hpp"

#include "tm_models/number_text.hpp"
#include "tm_server/endpoints/params.hpp"
#include "tm_server/endpoints/time_param.hpp"
#include "resource_reply.hpp"

namespace tm_server::endpoints {

using namespace detail;

std::expected<tm_models::Event, HttpErrorJson> get_event_or_error(const tm_datastore::Datastore& ds,
                                                                  const std::string& bucket_id, std::int64_t event_id) {
  auto e = ds.get_event(bucket_id, event_id);
  if (!e) return std::unexpected(HttpErrorJson::from_datastore_error(std::move(e.error())));
  return std::move(*e);
}

Outcome bucket_events_get(Request& req) {
  auto* state = req.state<ServerState>();
  if (!state) return Outcome::error(500);
  auto w = parse_event_window(req);
  if (!w) return reply_error(std::move(w.error()));
  auto events = state->datastore.get_events(path_param(req, "bucket_id"), w->start, w->end, w->limit);
  if (!events) return reply_datastore_error(std::move(events.error()));
  return reply_json(event_list_json(*events));
}

Outcome bucket_events_get_single(Request& req) {
  auto* state = req.state<ServerState>();
  if (!state) return Outcome::error(500);
  auto id = parse_i64_param(path_param(req, "event_id"));
  if (!id) return Outcome::forward(422);
  auto e = get_event_or_error(state->datastore, path_param(req, "bucket_id"), *id);
  if (!e) return reply_error(std::move(e.error()));
  return reply_json(e->to_json());
}

Outcome bucket_event_count(Request& req) {
  auto* state = req.state<ServerState>();
  if (!state) return Outcome::error(500);
  auto w = parse_event_window(req);
  if (!w) return reply_error(std::move(w.error()));
  auto n = state->datastore.get_event_count(path_param(req, "bucket_id"), w->start, w->end);
  if (!n) return reply_datastore_error(std::move(n.error()));
  std::string body;
  tm_models::append_i64(body, *n);
  return reply_json(std::move(body));
}

}  // namespace tm_server::endpoints
