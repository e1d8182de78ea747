// The mount /api/0/settings: free-form JSON values kept under short keys in
// the datastore's key-value table as "settings.<key>" = compact JSON text.
// Handlers need the managed ServerState (500 without it), use its writer
// datastore, take no lock and may run on several threads at once.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "tm_server/endpoints/http.hpp"
#include "tm_server/endpoints/api_json.hpp"

namespace tm_server::endpoints {

// Setting keys are shorter than this many bytes.
inline constexpr std::size_t kMaxSettingKeyBytes = 128;

// The routes of the mount, in table order.
std::vector<Route> settings_routes();

// "settings." + key, or 400 "Too long key" for a key of 128 bytes or more.
// Pure.
std::expected<std::string, HttpErrorJson> settings_key(std::string_view key);

// GET /: 200 with {key: value, ...}; 500 (framework form) when a stored value
// is not JSON.
void settings_get(Request& req, Reply reply);
// GET /<key>: 200 with the value, or null when it was never set.
void setting_get(Request& req, Reply reply);
// POST /<key> (any JSON value): 201 with an empty body; stored with object
// members in key order. Answers once the writer has; a large value is read
// on the heavy pool.
void setting_set(Request& req, Reply reply);
// DELETE /<key>: 200 with an empty body, also for a key never set. Answers
// once the writer has.
void setting_delete(Request& req, Reply reply);

}  // namespace tm_server::endpoints
