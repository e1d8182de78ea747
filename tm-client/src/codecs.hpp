// The records as the client writes them into request bodies and reads them
// from replies. Readers take a whole body: only whitespace may follow the
// value. Errors are the JSON reader's (with line and column).
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "tm_models/bucket.hpp"
#include "tm_models/event.hpp"
#include "tm_models/info.hpp"
#include "tm_models/json.hpp"

namespace tm_client {

// Compact JSON, as the server writes the same records.
std::string write_event(const tm_models::Event& event);
std::string write_event_list(const std::vector<tm_models::Event>& events);  // "[]" when empty
std::string write_bucket(const tm_models::Bucket& bucket);

// Server information. `with_profile`: read "profile" too (missing reads as
// "default"); without it the four other members are read and "profile" is
// skipped like any unknown key. Missing members are named in the order
// hostname, version, testing, device_id; a repeated member fails.
std::expected<tm_models::Info, tm_models::JsonError> read_info(std::string_view body, bool with_profile);
std::expected<tm_models::Bucket, tm_models::JsonError> read_bucket(std::string_view body);
// An object mapping bucket ids to buckets (a repeated id keeps the last).
std::expected<std::map<std::string, tm_models::Bucket>, tm_models::JsonError> read_bucket_map(
    std::string_view body);
std::expected<std::vector<tm_models::Event>, tm_models::JsonError> read_events(std::string_view body);
std::expected<tm_models::Event, tm_models::JsonError> read_event(std::string_view body);
// A JSON integer in the signed 64-bit range.
std::expected<std::int64_t, tm_models::JsonError> read_count(std::string_view body);

}  // namespace tm_client
