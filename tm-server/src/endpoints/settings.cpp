#include "tm_server/endpoints/settings.hpp"

#include "tm_models/json.hpp"
#include "resource_reply.hpp"

namespace tm_server::endpoints {

using namespace detail;

namespace {

constexpr std::string_view kPrefix = "settings.";
constexpr std::string_view kPrivacyFilters = "settings.privacy_filters";

}  // namespace

std::vector<Route> settings_routes() {
  std::vector<Route> r;
  r.push_back(Route("GET", "/<key>", setting_get).named("setting_get"));
  r.push_back(Route("POST", "/<key>", setting_set).accepting("application/json").reading("json").named("setting_set"));
  r.push_back(Route("DELETE", "/<key>", setting_delete).named("setting_delete"));
  r.push_back(Route("GET", "/", settings_get).named("settings_get"));
  return r;
}

std::expected<std::string, HttpErrorJson> settings_key(std::string_view key) {
  if (key.size() >= kMaxSettingKeyBytes) return std::unexpected(HttpErrorJson{400, "Too long key"});
  return std::string(kPrefix) + std::string(key);
}

Outcome settings_get(Request& req) {
  auto* state = req.state<ServerState>();
  if (!state) return Outcome::error(500);
  auto rows = state->datastore.get_key_values("settings.%");
  if (!rows) return reply_datastore_error(std::move(rows.error()));
  tm_models::Json out = tm_models::Json::object();
  for (const auto& [stored, text] : *rows) {
    // The pattern is case-blind; only the exact prefix is stripped.
    std::string key = stored.starts_with(kPrefix) ? stored.substr(kPrefix.size()) : stored;
    auto value = tm_models::parse_json(text);
    if (!value) return Outcome::error(500);
    out[key] = std::move(*value);
  }
  return reply_json(tm_models::to_json_text(out));
}

Outcome setting_get(Request& req) {
  auto* state = req.state<ServerState>();
  if (!state) return Outcome::error(500);
  auto key = settings_key(path_param(req, "key"));
  if (!key) return reply_error(std::move(key.error()));
  auto text = state->datastore.get_key_value(*key);
  if (!text) {
    if (text.error().kind == tm_datastore::DatastoreError::Kind::NoSuchKey) return reply_json("null");
    return reply_datastore_error(std::move(text.error()));
  }
  auto value = tm_models::parse_json(*text);
  if (!value) return Outcome::error(500);
  return reply_json(tm_models::to_json_text(*value));
}

Outcome setting_set(Request& req) {
  auto* state = req.state<ServerState>();
  if (!state) return Outcome::error(500);
  auto value = api_json_value(req);  // the body's failures come before the key's
  if (!value) return Outcome::error(value.error());
  auto key = settings_key(path_param(req, "key"));
  if (!key) return reply_error(std::move(key.error()));
  auto stored = state->datastore.set_key_value(*key, tm_models::to_json_text(*value));
  if (!stored) return reply_datastore_error(std::move(stored.error()));
  if (*key == kPrivacyFilters) (void)state->datastore.reload_privacy_filters();
  return reply_empty(201);
}

Outcome setting_delete(Request& req) {
  auto* state = req.state<ServerState>();
  if (!state) return Outcome::error(500);
  auto key = settings_key(path_param(req, "key"));
  if (!key) return reply_error(std::move(key.error()));
  auto deleted = state->datastore.delete_key_value(*key);
  if (!deleted) return reply_datastore_error(std::move(deleted.error()));
  if (*key == kPrivacyFilters) (void)state->datastore.reload_privacy_filters();
  return reply_empty();
}

}  // namespace tm_server::endpoints
