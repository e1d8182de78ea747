/*
 * Declares the routes under the bucket base and handles listing, reading, creating and deleting
 * buckets. Handlers do not wait for the datastore: each hands its Reply to a callback that
 * completes it once the writer answers. Creating and deleting go through when_written, which
 * clears the query cache after a successful write and before the reply is built. The event routes
 * use handlers brought in by the included headers.
 */
#include "tm_server/endpoints/bucket.hpp"

#include <functional>

#include <fmt/format.h>

#include "tm_models/bucket.hpp"
#include "tm_platform/log.hpp"
#include "tm_server/endpoints/events_read.hpp"
#include "tm_server/endpoints/events_write.hpp"
#include "tm_server/endpoints/hostname_rule.hpp"
#include "tm_env/hostname.hpp"
#include "resource_reply.hpp"

namespace tm_server::endpoints {

using namespace detail;

namespace {
constexpr std::string_view kTarget = "tm_server::endpoints::bucket";
}

// Paths are relative to the base these routes are mounted on. Handlers fetch the path parameters
// by the names written here, so renaming "<bucket_id>" means changing every path_param call that
// asks for it.
std::vector<Route> bucket_routes() {
  std::vector<Route> r;
  r.push_back(Route("GET", "/", buckets_get).named("buckets_get"));
  r.push_back(Route("GET", "/<bucket_id>", bucket_get).named("bucket_get"));
  r.push_back(Route("POST", "/<bucket_id>", bucket_new).accepting("application/json").reading("json").named("bucket_new"));
  // A large bucket leaves the listing at once; its events go in chunks after.
  r.push_back(Route("DELETE", "/<bucket_id>", bucket_delete).named("bucket_delete"));
  // Unlike the routes without heavy_work, this one passes a function along with the mark, as the
  // event-creating route below does.
  r.push_back(Route("GET", "/<bucket_id>/events?<start>&<end>&<limit>", bucket_events_get)
                  .named("bucket_events_get")
                  .heavy_work(listing_held_in_memory));
  // Rank 1 puts it after the count route, which takes the segment "count".
  r.push_back(Route("GET", "/<bucket_id>/events/<event_id>?<_unused..>", bucket_events_get_single)
                  .ranked(1)
                  .named("bucket_events_get_single"));
  r.push_back(
      Route("GET", "/<bucket_id>/events/count?<start>&<end>", bucket_event_count).named("bucket_event_count"));
  // A long list takes a while to read and its reply to write: off the
  // request workers that other connections share.
  r.push_back(Route("POST", "/<bucket_id>/events", bucket_events_create)
                  .accepting("application/json")
                  .reading("json")
                  .named("bucket_events_create")
                  .heavy_work(small_event_list));
  // Shares the "json" body name with the other posting routes; api_json_text asks for the body
  // under that same name.
  r.push_back(Route("POST", "/<bucket_id>/heartbeat?<pulsetime>", bucket_events_heartbeat)
                  .accepting("application/json")
                  .reading("json")
                  .named("bucket_events_heartbeat"));
  r.push_back(
      Route("DELETE", "/<bucket_id>/events/<event_id>", bucket_events_delete_by_id).named("bucket_events_delete_by_id"));
  // Deleting many is a POST to a fixed segment because the request carries a JSON body; the DELETE
  // route above takes a single event id from the path.
  r.push_back(Route("POST", "/<bucket_id>/events/delete", bucket_events_delete_many)
                  .accepting("application/json")
                  .reading("json")
                  .named("bucket_events_delete_many"));
  return r;
}

void buckets_get(Request& req, Reply reply) {
  auto* state = req.state<ServerState>();
  // Without server state there is no writer to ask, so the reply is completed here. Each handler
  // has to return right after such a completion, since the Reply is otherwise moved into the
  // callback.
  if (!state) return reply.complete(Outcome::error(500));
  // The template argument names the kind of answer expected for this command, and the lambda turns
  // that answer into the body. Command and answer type have to be changed together.
  answer_from_writer<tm_datastore::Response::BucketMap>(*state, tm_datastore::Command::GetBuckets{}, std::move(reply),
                                                        [](tm_datastore::Response::BucketMap m) {
                                                          std::string body;
                                                          tm_models::serialize_bucket_map(body, m.buckets);
                                                          return reply_json(std::move(body));
                                                        });
}

void bucket_get(Request& req, Reply reply) {
  auto* state = req.state<ServerState>();
  if (!state) return reply.complete(Outcome::error(500));
  answer_from_writer<tm_datastore::Response::Bucket>(
      *state, tm_datastore::Command::GetBucket{path_param(req, "bucket_id")}, std::move(reply),
      [](tm_datastore::Response::Bucket b) { return reply_json(b.bucket.to_json()); });
}

namespace {

// Empties the query cache once the writer has answered (when it wrote),
// then answers with what `outcome` makes of the answer.
std::move_only_function<void(tm_datastore::Result<void>)> when_written(
    ServerState& state, Reply reply, std::move_only_function<Outcome(tm_datastore::Result<void>)> outcome) {
  // The callback holds the state weakly, so a pending write does not keep the server state alive.
  // If the state is gone when the answer is turned into a reply, the client gets a 500, whatever
  // the write's result was.
  return [owner = state.weak_from_this(), reply = std::move(reply),
          outcome = std::move(outcome)](tm_datastore::Result<void> done) mutable {
    reply.complete_with([owner, outcome = std::move(outcome), done = std::move(done)]() mutable -> Outcome {
      auto state = owner.lock();
      if (!state) return Outcome::error(500);
      // Cached query results may predate this write. Clearing them before the outcome is returned
      // means a client that has seen the reply does not then get an older cached result. A failed
      // write leaves the cache alone.
      if (done) state->cache->invalidate_all();
      return outcome(std::move(done));
    });
  };
}

}  // namespace

void bucket_new(Request& req, Reply reply) {
  auto* state = req.state<ServerState>();
  if (!state) return reply.complete(Outcome::error(500));
  auto posted = api_json<tm_models::Bucket>(req, [](std::string_view t) { return tm_models::Bucket::deserialize(t); });
  // api_json has already stored the explanation in the request, so passing on the status is enough
  // for a catcher to build the message.
  if (!posted) return reply.complete(Outcome::error(posted.error()));
  tm_models::Bucket bucket = std::move(*posted);
  bucket.id = path_param(req, "bucket_id");  // the path always wins

  // Only a new bucket is refused for a host name with whitespace; an
  // existing one gets the 304. Whether it exists is decided on the writer,
  // in the request that would create it.
  bool existing_only = false;
  // The text is built now because the bucket, and its host name with it, is moved to the writer
  // before the answer is known.
  std::optional<std::string> refusal;
  // "!local" asks the server to fill in its own host name and device id. Any device_id the client
  // sent is overwritten, and the whitespace test below is skipped for the server's own name.
  if (bucket.hostname == "!local") {
    bucket.hostname = tm_env::get_hostname();
    // A key can only be set on an object, so data of another JSON type is replaced by an empty
    // object first.
    if (!bucket.data.is_object()) bucket.data = tm_models::Json::object();
    bucket.data["device_id"] = state->device_id;
  } else if (has_unicode_whitespace(bucket.hostname)) {
    existing_only = true;
    refusal = fmt::format("Invalid hostname {}: hostname may not contain whitespace", escaped_literal(bucket.hostname));
  }
  state->datastore.create_bucket_later(
      std::move(bucket), existing_only,
      when_written(*state, std::move(reply), [refusal = std::move(refusal)](tm_datastore::Result<void> created) mutable {
        if (created) return reply_empty();
        // With existing_only set, NoSuchBucket means the bucket would have been new, so the
        // prepared refusal is sent. Posting host name "my pc" to an unknown id gives 400; for a
        // known id the BucketAlreadyExists error passes through below.
        if (refusal && created.error().kind == tm_datastore::DatastoreError::Kind::NoSuchBucket) {
          TM_WARN(kTarget, "{}", *refusal);
          return reply_error(HttpErrorJson{400, std::move(*refusal)});
        }
        return reply_datastore_error(std::move(created.error()));
      }));
}

void bucket_delete(Request& req, Reply reply) {
  auto* state = req.state<ServerState>();
  if (!state) return reply.complete(Outcome::error(500));
  state->datastore.delete_bucket_later(
      path_param(req, "bucket_id"), when_written(*state, std::move(reply), [](tm_datastore::Result<void> deleted) {
        if (!deleted) return reply_datastore_error(std::move(deleted.error()));
        return reply_empty();
      }));
}

}  // namespace tm_server::endpoints
