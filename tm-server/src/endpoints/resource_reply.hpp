// Small reply builders shared by the resource handlers (private to src/).
#pragma once

#include <string>
#include <utility>
#include <variant>

#include "tm_datastore/command.hpp"

#include "tm_datastore/error.hpp"
#include "tm_server/endpoints/http.hpp"
#include "tm_server/endpoints/server_state.hpp"
#include "tm_server/endpoints/api_json.hpp"

namespace tm_server::endpoints::detail {

inline Outcome reply_error(HttpErrorJson e) { return Outcome::success(std::move(e).into_response()); }
inline Outcome reply_datastore_error(tm_datastore::DatastoreError e) {
  return reply_error(HttpErrorJson::from_datastore_error(std::move(e)));
}
// A write that failed with an internal error may have changed part of what
// it was sent to change (a chunk, a row): no cached result may outlive that.
inline void note_failed_write(QueryCache& cache, const tm_datastore::DatastoreError& e) {
  if (e.kind == tm_datastore::DatastoreError::Kind::InternalError)
    cache.record_write({TimeRange{tm_models::Instant::min(), tm_models::Instant::max()}});
}
// The payload of the expected reply kind, or the error answer unchanged.
template <class R>
tm_datastore::Result<R> payload(tm_datastore::Result<tm_datastore::Response> answer) {
  if (!answer) return std::unexpected(std::move(answer.error()));
  if (auto* r = std::get_if<R>(&answer->value)) return std::move(*r);
  return std::unexpected(tm_datastore::DatastoreError::internal("Invalid response: " + answer->diagnostic()));
}

// Sends `command` to the writer and answers with what `make` builds from its
// payload R (or gives the error), on a request worker once the writer has
// answered: no request thread waits for the writer, not even to read.
template <class R, class Make>
void answer_from_writer(const ServerState& state, tm_datastore::Command command, Reply reply, Make make) {
  state.datastore.request_later(
      std::move(command),
      [reply = std::move(reply), make = std::move(make)](tm_datastore::Result<tm_datastore::Response> answer) mutable {
        reply.complete_with([make = std::move(make), answer = std::move(answer)]() mutable -> Outcome {
          auto r = payload<R>(std::move(answer));
          if (!r) return reply_datastore_error(std::move(r.error()));
          return make(std::move(*r));
        });
      });
}

inline Outcome reply_json(std::string body) {
  return Outcome::success(Response::sized(200, "application/json", std::move(body)));
}
// A reply without body bytes or Content-Type.
inline Outcome reply_empty(int status = 200) {
  Response r;
  r.status = status;
  return Outcome::success(std::move(r));
}
// "[e1,e2,...]" in the event's JSON form.
inline std::string event_list_json(const std::vector<tm_models::Event>& events) {
  std::string out = "[";
  for (std::size_t i = 0; i < events.size(); ++i) {
    if (i) out += ',';
    events[i].serialize_json(out);
  }
  out += ']';
  return out;
}
// The decoded path parameter; the route pattern guarantees it is there.
inline std::string path_param(const Request& req, std::string_view name) {
  auto p = req.param(name);
  return p ? std::string(*p) : std::string();
}

}  // namespace tm_server::endpoints::detail
