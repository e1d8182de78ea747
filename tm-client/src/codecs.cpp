#include "codecs.hpp"

#include <optional>
#include <span>

#include "tm_models/field_readers.hpp"
#include "tm_models/json_reader.hpp"
#include "tm_models/record_fields.hpp"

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

// Info's members; the profile only where the server sends one.
enum InfoField { kHost, kVersion, kTesting, kProfile, kDevice };

std::expected<void, JsonError> read_info_field(JsonReader& r, InfoField f, tm_models::Info& info) {
  if (f == kTesting) {
    auto b = tm_models::read_bool_field(r);
    if (!b) return std::unexpected(b.error());
    info.testing = *b;
    return {};
  }
  auto s = r.read_string("a string");
  if (!s) return std::unexpected(s.error());
  std::string* dst[] = {&info.hostname, &info.version, nullptr, &info.profile, &info.device_id};
  *dst[f] = std::move(*s);
  return {};
}

std::expected<tm_models::Info, JsonError> read_info_map(JsonReader& r, bool with_profile) {
  // The profile last, so that without one its key is not the record's (and
  // is skipped like any other).
  static constexpr std::string_view kNames[] = {"hostname", "version", "testing", "device_id", "profile"};
  static constexpr InfoField kFieldOf[] = {kHost, kVersion, kTesting, kDevice, kProfile};
  tm_models::Info info;
  info.profile = with_profile ? "default" : "";
  auto ok = tm_models::read_record_fields(r, std::span(kNames).first(with_profile ? 5 : 4),
                                          tm_models::RequiredFields::first(4),
                                          [&](std::size_t k) { return read_info_field(r, kFieldOf[k], info); });
  if (!ok) return std::unexpected(ok.error());
  return info;
}

// The sequence form of the record: its members in declaration order.
std::expected<tm_models::Info, JsonError> read_info_seq(JsonReader& r, bool with_profile) {
  static constexpr InfoField kWithProfile[] = {kHost, kVersion, kTesting, kProfile, kDevice};
  static constexpr InfoField kWithout[] = {kHost, kVersion, kTesting, kDevice};
  const std::span<const InfoField> order = with_profile ? std::span<const InfoField>(kWithProfile) : kWithout;
  const std::string expected = with_profile ? "struct Info with 5 elements" : "struct Info with 4 elements";
  tm_models::Info info;
  auto ok = tm_models::read_record_positions(r, order.size(), order.size(), expected,
                                             [&](std::size_t pos) { return read_info_field(r, order[pos], info); });
  if (!ok) return std::unexpected(ok.error());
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
