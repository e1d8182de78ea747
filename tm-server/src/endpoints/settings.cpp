#include "tm_server/endpoints/settings.hpp"

#include <functional>

#include "tm_models/json.hpp"
#include "resource_reply.hpp"

namespace tm_server::endpoints {

using namespace detail;

namespace {

constexpr std::string_view kPrefix = "settings.";
// Values up to this size are parsed on the request worker (well under a
// millisecond).
constexpr std::size_t kLightSettingBytes = 64 * 1024;

bool small_setting(Request& req) {
  auto body = req.body("json");
  return !body || body->size() <= kLightSettingBytes;
}

// Answers once the writer has: 'status' with an empty body, or the error.
std::move_only_function<void(tm_datastore::Result<void>)> when_written(Reply reply, int status) {
  return [reply = std::move(reply), status](tm_datastore::Result<void> done) mutable {
    reply.complete_with([status, done = std::move(done)]() mutable -> Outcome {
      if (!done) return reply_datastore_error(std::move(done.error()));
      return reply_empty(status);
    });
  };
}

}  // namespace

std::vector<Route> settings_routes() {
  std::vector<Route> r;
  r.push_back(Route("GET", "/<key>", setting_get).named("setting_get"));
  // A large value takes a while to read and write back as text: that runs
  // on the heavy pool, not on a request worker other connections share.
  r.push_back(Route("POST", "/<key>", setting_set)
                  .accepting("application/json")
                  .reading("json")
                  .named("setting_set")
                  .heavy_work(small_setting));
  r.push_back(Route("DELETE", "/<key>", setting_delete).named("setting_delete"));
  r.push_back(Route("GET", "/", settings_get).named("settings_get"));
  return r;
}

std::expected<std::string, HttpErrorJson> settings_key(std::string_view key) {
  if (key.size() >= kMaxSettingKeyBytes) return std::unexpected(HttpErrorJson{400, "Too long key"});
  return std::string(kPrefix) + std::string(key);
}

void settings_get(Request& req, Reply reply) {
  auto* state = req.state<ServerState>();
  if (!state) return reply.complete(Outcome::error(500));
  answer_from_writer<tm_datastore::Response::KeyValues>(
      *state, tm_datastore::Command::GetKeyValues{"settings.%"}, std::move(reply),
      [](tm_datastore::Response::KeyValues rows) {
        tm_models::Json out = tm_models::Json::object();
        for (const auto& [stored, text] : rows.values) {
          // The pattern is case-blind; only the exact prefix is stripped.
          std::string key = stored.starts_with(kPrefix) ? stored.substr(kPrefix.size()) : stored;
          auto value = tm_models::parse_json(text);
          if (!value) return Outcome::error(500);
          out[key] = std::move(*value);
        }
        return reply_json(tm_models::to_json_text(out));
      });
}

void setting_get(Request& req, Reply reply) {
  auto* state = req.state<ServerState>();
  if (!state) return reply.complete(Outcome::error(500));
  auto key = settings_key(path_param(req, "key"));
  if (!key) return reply.complete(reply_error(std::move(key.error())));
  state->datastore.request_later(
      tm_datastore::Command::GetKeyValue{*key},
      [reply = std::move(reply)](tm_datastore::Result<tm_datastore::Response> answer) mutable {
        reply.complete_with([answer = std::move(answer)]() mutable -> Outcome {
          auto text = payload<tm_datastore::Response::KeyValue>(std::move(answer));
          if (!text) {
            if (text.error().kind == tm_datastore::DatastoreError::Kind::NoSuchKey) return reply_json("null");
            return reply_datastore_error(std::move(text.error()));
          }
          auto value = tm_models::parse_json(text->value);
          if (!value) return Outcome::error(500);
          return reply_json(tm_models::to_json_text(*value));
        });
      });
}

void setting_set(Request& req, Reply reply) {
  auto* state = req.state<ServerState>();
  if (!state) return reply.complete(Outcome::error(500));
  auto value = api_json_value(req);  // the body's failures come before the key's
  if (!value) return reply.complete(Outcome::error(value.error()));
  auto key = settings_key(path_param(req, "key"));
  if (!key) return reply.complete(reply_error(std::move(key.error())));
  // The writer reloads the privacy rules itself after a write of their key.
  state->datastore.set_key_value_later(*key, tm_models::to_json_text(*value), when_written(std::move(reply), 201));
}

void setting_delete(Request& req, Reply reply) {
  auto* state = req.state<ServerState>();
  if (!state) return reply.complete(Outcome::error(500));
  auto key = settings_key(path_param(req, "key"));
  if (!key) return reply.complete(reply_error(std::move(key.error())));
  state->datastore.delete_key_value_later(*key, when_written(std::move(reply), 200));
}

}  // namespace tm_server::endpoints
