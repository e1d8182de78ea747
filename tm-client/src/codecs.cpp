#include "codecs.hpp"

#include <optional>

#include "tm_models/field_readers.hpp"
#include "tm_models/json_reader.hpp"

namespace tm_client {

using tm_models::JsonError;
using tm_models::JsonReader;

namespace {

template <class T>
std::expected<T, JsonError> whole(JsonReader& r, std::expected<T, JsonError> v) {
  if (!v) return v;
  if (auto end = r.end(); !end) return std::unexpected(end.error());
  return v;
}

constexpr std::string_view kInfoExpected = "struct Info";

std::expected<tm_models::Info, JsonError> read_info_map(JsonReader& r, bool with_profile) {
  enum { kHost, kVersion, kTesting, kProfile, kDevice, kCount };
  static constexpr std::string_view kNames[kCount] = {"hostname", "version", "testing", "profile", "device_id"};
  tm_models::Info info;
  info.profile = with_profile ? "default" : "";
  bool seen[kCount] = {};
  bool first = true;
  while (true) {
    auto key = r.next_key(first);
    if (!key) return std::unexpected(key.error());
    if (!*key) break;
    int f = -1;
    for (int k = 0; k < kCount; ++k) {
      if (**key == kNames[k] && (k != kProfile || with_profile)) f = k;
    }
    if (f < 0) {
      if (auto s = r.skip_value(); !s) return std::unexpected(s.error());
      continue;
    }
    if (seen[f]) return std::unexpected(r.at_key(tm_models::duplicate_field(kNames[f])));
    seen[f] = true;
    if (f == kTesting) {
      auto b = tm_models::read_bool_field(r);
      if (!b) return std::unexpected(b.error());
      info.testing = *b;
      continue;
    }
    auto s = r.read_string("a string");
    if (!s) return std::unexpected(s.error());
    std::string* dst[] = {&info.hostname, &info.version, nullptr, &info.profile, &info.device_id};
    *dst[f] = std::move(*s);
  }
  for (int k : {kHost, kVersion, kTesting, kDevice}) {
    if (!seen[k]) return std::unexpected(tm_models::missing_field(kNames[k]));
  }
  return info;
}

// The sequence form of the record: its members in declaration order.
std::expected<tm_models::Info, JsonError> read_info_seq(JsonReader& r, bool with_profile) {
  const std::size_t count = with_profile ? 5 : 4;
  const std::string expected = with_profile ? "struct Info with 5 elements" : "struct Info with 4 elements";
  tm_models::Info info;
  bool first = true;
  for (std::size_t pos = 0; pos < count; ++pos) {
    auto more = r.next_element(first);
    if (!more) return std::unexpected(more.error());
    if (!*more) return std::unexpected(tm_models::invalid_length(pos, expected));
    if (pos == 2) {
      auto b = tm_models::read_bool_field(r);
      if (!b) return std::unexpected(b.error());
      info.testing = *b;
      continue;
    }
    auto s = r.read_string("a string");
    if (!s) return std::unexpected(s.error());
    std::string* dst[] = {&info.hostname, &info.version, nullptr, with_profile ? &info.profile : &info.device_id,
                          &info.device_id};
    *dst[pos] = std::move(*s);
  }
  return info;
}

}  // namespace

std::string write_event(const tm_models::Event& event) { return event.to_json(); }

std::string write_event_list(const std::vector<tm_models::Event>& events) {
  std::string out = "[";
  for (std::size_t i = 0; i < events.size(); ++i) {
    if (i) out.push_back(',');
    events[i].serialize_json(out);
  }
  out.push_back(']');
  return out;
}

std::string write_bucket(const tm_models::Bucket& bucket) { return bucket.to_json(); }

std::expected<tm_models::Info, JsonError> read_info(std::string_view body, bool with_profile) {
  JsonReader r(body);
  auto shape = r.begin(kInfoExpected);
  if (!shape) return std::unexpected(shape.error());
  auto info = *shape == JsonReader::Shape::Map ? read_info_map(r, with_profile) : read_info_seq(r, with_profile);
  return whole(r, r.finish(*shape, std::move(info)));
}

std::expected<tm_models::Bucket, JsonError> read_bucket(std::string_view body) {
  return tm_models::Bucket::deserialize(body);
}

std::expected<std::map<std::string, tm_models::Bucket>, JsonError> read_bucket_map(std::string_view body) {
  JsonReader r(body);
  auto shape = r.begin_map_only("a map");
  if (!shape) return std::unexpected(shape.error());
  auto members = [&]() -> std::expected<std::map<std::string, tm_models::Bucket>, JsonError> {
    std::map<std::string, tm_models::Bucket> out;
    bool first = true;
    while (true) {
      auto key = r.next_key(first);
      if (!key) return std::unexpected(key.error());
      if (!*key) return out;
      auto b = tm_models::Bucket::read(r);
      if (!b) return std::unexpected(b.error());
      out.insert_or_assign(std::move(**key), std::move(*b));
    }
  };
  return whole(r, r.finish(*shape, members()));
}

std::expected<std::vector<tm_models::Event>, JsonError> read_events(std::string_view body) {
  return tm_models::deserialize_event_list(body);
}

std::expected<tm_models::Event, JsonError> read_event(std::string_view body) {
  return tm_models::Event::deserialize(body);
}

std::expected<std::int64_t, JsonError> read_count(std::string_view body) {
  JsonReader r(body);
  return whole(r, r.read_i64("i64"));
}

}  // namespace tm_client
