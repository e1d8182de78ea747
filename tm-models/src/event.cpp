/*
 * Turns events into JSON and back, by two routes in: straight from a text through JsonReader, or
 * from a Json value already parsed. Both routes take an object or an array of id, timestamp,
 * duration and data, and share the same timestamp and duration conversions. Those conversions make
 * errors without a position; the streaming readers pass them through the reader's fix, the value
 * readers return them as they are. On the way out, the text up to the data comes from one helper,
 * so that each writer of events produces the same bytes.
 */
#include "tm_models/event.hpp"

#include <cmath>

#include "event_text.hpp"
#include "tm_models/field_readers.hpp"
#include "tm_models/json_reader.hpp"
#include "tm_models/number_text.hpp"
#include "tm_models/timestamp.hpp"
#include "tm_platform/buffered_writer.hpp"

namespace tm_models {
namespace {

constexpr std::string_view kTimestampExpected = "an RFC 3339 formatted date and time string";
constexpr std::string_view kSeqExpected = "struct Event with 4 elements";

std::expected<Instant, JsonError> timestamp_from_text(std::string_view s) {
  auto t = parse_timestamp(s);
  if (!t) return std::unexpected(data_error(std::string(timestamp_error_text(t.error()))));
  return *t;
}

std::expected<Span, JsonError> duration_from_number(double s) {
  auto d = duration_from_secs_f64(s);
  if (!d) return std::unexpected(data_error(d.error()));
  return *d;
}

// Value-based field readers (no positions).
std::expected<std::optional<std::int64_t>, JsonError> id_from_value(const Json& v) {
  if (v.is_null()) return std::optional<std::int64_t>();
  // Has to come before the signed test, which is true for unsigned numbers as well. Without it
  // 9223372036854775808 would wrap to a negative id; here it is refused, and 9223372036854775807
  // is the largest id taken.
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(INT64_MAX))
      return std::unexpected(data_error("invalid value: integer `" + std::to_string(u) + "`, expected i64"));
    return std::optional<std::int64_t>(static_cast<std::int64_t>(u));
  }
  if (v.is_number_integer()) return std::optional<std::int64_t>(v.get<std::int64_t>());
  return std::unexpected(invalid_type(unexpected_text(v), "i64"));
}

std::expected<Instant, JsonError> timestamp_from_value(const Json& v) {
  if (!v.is_string()) return std::unexpected(invalid_type(unexpected_text(v), kTimestampExpected));
  return timestamp_from_text(v.get_ref<const std::string&>());
}

std::expected<Span, JsonError> duration_from_value(const Json& v) {
  // Integers pass too, so 5 means the same as 5.0 seconds.
  if (!v.is_number()) return std::unexpected(invalid_type(unexpected_text(v), "f64"));
  return duration_from_number(v.get<double>());
}

std::expected<Json, JsonError> data_from_value(const Json& v) {
  if (!v.is_object()) return std::unexpected(invalid_type(unexpected_text(v), "a map"));
  return v;
}

// Streaming field readers.
std::expected<std::optional<std::int64_t>, JsonError> read_id(JsonReader& r) {
  // An explicit null gives the same empty id as a member that is absent.
  auto null = r.read_null_if_present();
  if (!null) return std::unexpected(null.error());
  if (*null) return std::optional<std::int64_t>();
  auto v = r.read_i64("i64");
  if (!v) return std::unexpected(v.error());
  return std::optional<std::int64_t>(*v);
}

std::expected<Instant, JsonError> read_timestamp(JsonReader& r) { return read_timestamp_field(r); }

std::expected<Span, JsonError> read_duration(JsonReader& r) {
  auto s = r.read_f64("f64");
  if (!s) return std::unexpected(s.error());
  auto d = duration_from_number(*s);
  // Only the range error needs fixing up, since it was made without the reader; a wrong type was
  // already reported by read_f64.
  if (!d) return std::unexpected(r.fix(d.error()));
  return d;
}

std::expected<Json, JsonError> read_data(JsonReader& r) { return read_map_field(r); }

// The fields go into locals and the event is built once at the end, so no
// empty data object is made only to be replaced.
std::expected<Event, JsonError> read_event_body(JsonReader& r, JsonReader::Shape shape) {
  std::optional<std::int64_t> id;
  Instant timestamp;
  Span duration;
  Json data;
  if (shape == JsonReader::Shape::Map) {
    // The values alone cannot tell an absent member from one given as null or as a default, so
    // each field has its own flag. The flags serve both the duplicate check and the check for
    // missing fields.
    bool seen_id = false, seen_ts = false, seen_dur = false, seen_data = false;
    bool first = true;
    std::string decoded;
    while (true) {
      auto key = r.next_raw_key(first);
      if (!key) return std::unexpected(key.error());
      if (!*key) break;
      std::string_view k = (*key)->text;
      if ((*key)->escaped) {
        decoded = r.key_text(**key);
        k = decoded;
      }
      // True the first time a field is met. A repeat is refused before its value is read, with the
      // error placed at the key.
      auto once = [&](bool& seen) -> bool {
        if (seen) return false;
        seen = true;
        return true;
      };
      if (k == "id") {
        if (!once(seen_id)) return std::unexpected(r.at_key(duplicate_field("id")));
        auto v = read_id(r);
        if (!v) return std::unexpected(v.error());
        id = *v;
      } else if (k == "timestamp") {
        if (!once(seen_ts)) return std::unexpected(r.at_key(duplicate_field("timestamp")));
        auto v = read_timestamp(r);
        if (!v) return std::unexpected(v.error());
        timestamp = *v;
      } else if (k == "duration") {
        if (!once(seen_dur)) return std::unexpected(r.at_key(duplicate_field("duration")));
        auto v = read_duration(r);
        if (!v) return std::unexpected(v.error());
        duration = *v;
      } else if (k == "data") {
        if (!once(seen_data)) return std::unexpected(r.at_key(duplicate_field("data")));
        auto v = read_data(r);
        if (!v) return std::unexpected(v.error());
        data = std::move(*v);
      } else {
        // Unknown members are passed over whatever their value, but a value that cannot be skipped
        // still fails the event.
        if (auto s = r.skip_value(); !s) return std::unexpected(s.error());
      }
    }
    // Only timestamp and data are required; when both are missing, timestamp is the one reported.
    if (!seen_ts) return std::unexpected(missing_field("timestamp"));
    if (!seen_data) return std::unexpected(missing_field("data"));
    return Event{id, timestamp, duration, std::move(data)};
  }
  // The array form has no names, so position decides the field. The count in each length error is
  // the index of the field that was found absent.
  bool first = true;
  auto next = [&]() -> std::expected<bool, JsonError> { return r.next_element(first); };
  auto more = next();
  if (!more) return std::unexpected(more.error());
  if (!*more) return std::unexpected(invalid_length(0, kSeqExpected));
  auto read_id_r = read_id(r);
  if (!read_id_r) return std::unexpected(read_id_r.error());
  id = *read_id_r;
  more = next();
  if (!more) return std::unexpected(more.error());
  if (!*more) return std::unexpected(invalid_length(1, kSeqExpected));
  auto ts = read_timestamp(r);
  if (!ts) return std::unexpected(ts.error());
  timestamp = *ts;
  more = next();
  if (!more) return std::unexpected(more.error());
  if (*more) {
    auto d = read_duration(r);
    if (!d) return std::unexpected(d.error());
    duration = *d;
    more = next();
    if (!more) return std::unexpected(more.error());
  }
  // `more` still holds the answer for the third element when that was absent. An array of two
  // elements therefore ends here as well and is reported with length 3, just as from_value does
  // it.
  if (!*more) return std::unexpected(invalid_length(3, kSeqExpected));
  auto read_data_r = read_data(r);
  if (!read_data_r) return std::unexpected(read_data_r.error());
  return Event{id, timestamp, duration, std::move(*read_data_r)};
}

}  // namespace

std::expected<Instant, JsonError> read_timestamp_field(JsonReader& r) {
  // The view may point into this buffer, so it must live until the timestamp has been parsed.
  std::string scratch;
  auto s = r.read_string_view(kTimestampExpected, scratch);
  if (!s) return std::unexpected(s.error());
  auto t = timestamp_from_text(*s);
  if (!t) return std::unexpected(r.fix(t.error()));
  return t;
}

std::expected<std::optional<Instant>, JsonError> read_optional_timestamp_field(JsonReader& r) {
  auto null = r.read_null_if_present();
  if (!null) return std::unexpected(null.error());
  if (*null) return std::optional<Instant>();
  auto t = read_timestamp_field(r);
  if (!t) return std::unexpected(t.error());
  return std::optional<Instant>(*t);
}

std::expected<Json, JsonError> read_map_field(JsonReader& r) {
  // Looks at the first byte before reading, so that another type is refused where it stands
  // instead of being parsed first.
  auto c = r.peek_ws();
  if (c && *c == '{') return r.read_value();
  return std::unexpected(r.invalid_type_here("a map"));
}

std::expected<std::string, JsonError> read_string_field(JsonReader& r) { return r.read_string("a string"); }

std::expected<bool, JsonError> read_bool_field(JsonReader& r) {
  auto c = r.peek_ws();
  if (c && (*c == 't' || *c == 'f')) {
    auto v = r.read_value();
    if (!v) return std::unexpected(v.error());
    // A value that began with t or f and was read without error can only be a boolean, so the get
    // needs no type check.
    return v->get<bool>();
  }
  return std::unexpected(r.invalid_type_here("a boolean"));
}

// An end past the range of Instant stays at the limit instead of wrapping round to an earlier
// time.
Instant Event::calculate_endtime() const { return timestamp.saturating_add(duration); }

// The id takes no part, so a stored event equals a new one with the same content. Data is compared
// by json_equal, for which 0.0 and -0.0 are the same but 1 and 1.0 are not.
bool operator==(const Event& a, const Event& b) {
  return a.timestamp == b.timestamp && a.duration == b.duration && json_equal(a.data, b.data);
}

// Leaves the object open right after the "data" colon. The caller must append exactly one JSON
// value and then the closing brace.
void detail::append_event_head(std::string& out, const std::optional<std::int64_t>& id, Instant timestamp,
                               Span duration) {
  out += "{\"id\":";
  if (id) append_i64(out, *id);
  else out += "null";
  out += ",\"timestamp\":\"";
  append_timestamp(out, timestamp);
  out += "\",\"duration\":";
  append_duration(out, duration);
  out += ",\"data\":";
}

void Event::serialize_json(std::string& out) const {
  detail::append_event_head(out, id, timestamp, duration);
  write_json(out, data);
  out.push_back('}');
}

std::string Event::to_json() const {
  std::string s;
  serialize_json(s);
  return s;
}

Json Event::serialize_value() const {
  Json v = Json::object();
  v["id"] = id ? Json(*id) : Json(nullptr);
  v["timestamp"] = timestamp_text(timestamp);
  v["duration"] = duration_as_secs_f64(duration);
  v["data"] = data;
  return v;
}

std::error_code Event::serialize_export(tm_platform::BufferedWriter& w) const {
  // Appends directly to the writer's buffer, which saves a string for each event; commit then
  // reports any write error.
  serialize_json(w.buffer());
  return w.commit();
}

// Reads one event and leaves the reader behind it, so a list can go on with the next. The body's
// result goes through finish with its shape, errors included.
std::expected<Event, JsonError> Event::read(JsonReader& r) {
  auto shape = r.begin("struct Event");
  if (!shape) return std::unexpected(shape.error());
  return r.finish(*shape, read_event_body(r, *shape));
}

std::expected<Event, JsonError> Event::deserialize(std::string_view text) {
  JsonReader r(text);
  auto e = read(r);
  if (!e) return e;
  // Only here is text after the event refused; read itself must allow it, because inside a list
  // more follows.
  if (auto end = r.end(); !end) return std::unexpected(end.error());
  return e;
}

// Checks the fields in a fixed order, whatever order the object has. Missing fields are looked at
// last, so data of the wrong type is reported before an absent timestamp.
std::expected<Event, JsonError> Event::from_value(const Json& v) {
  Event e;
  if (v.is_object()) {
    const auto& m = v.get_ref<const Json::object_t&>();
    if (auto it = m.find("id"); it != m.end()) {
      auto id = id_from_value(it->second);
      if (!id) return std::unexpected(id.error());
      e.id = *id;
    }
    auto ts = m.find("timestamp");
    if (ts != m.end()) {
      auto t = timestamp_from_value(ts->second);
      if (!t) return std::unexpected(t.error());
      e.timestamp = *t;
    }
    if (auto it = m.find("duration"); it != m.end()) {
      auto d = duration_from_value(it->second);
      if (!d) return std::unexpected(d.error());
      e.duration = *d;
    }
    auto data = m.find("data");
    if (data != m.end()) {
      auto d = data_from_value(data->second);
      if (!d) return std::unexpected(d.error());
      e.data = std::move(*d);
    }
    if (ts == m.end()) return std::unexpected(missing_field("timestamp"));
    if (data == m.end()) return std::unexpected(missing_field("data"));
    return e;
  }
  if (v.is_array()) {
    const auto& a = v.get_ref<const Json::array_t&>();
    if (a.empty()) return std::unexpected(invalid_length(0, kSeqExpected));
    auto id = id_from_value(a[0]);
    if (!id) return std::unexpected(id.error());
    e.id = *id;
    if (a.size() < 2) return std::unexpected(invalid_length(1, kSeqExpected));
    auto t = timestamp_from_value(a[1]);
    if (!t) return std::unexpected(t.error());
    e.timestamp = *t;
    if (a.size() >= 3) {
      auto d = duration_from_value(a[2]);
      if (!d) return std::unexpected(d.error());
      e.duration = *d;
    }
    if (a.size() < 4) return std::unexpected(invalid_length(3, kSeqExpected));
    auto d = data_from_value(a[3]);
    if (!d) return std::unexpected(d.error());
    e.data = std::move(*d);
    // Surplus elements are refused only after the four fields were read, so a bad field is
    // reported first.
    if (a.size() > 4) return std::unexpected(invalid_length(a.size(), "fewer elements in array"));
    return e;
  }
  return std::unexpected(invalid_type(unexpected_text(v), "struct Event"));
}

std::expected<std::vector<Event>, JsonError> read_event_list(JsonReader& r) {
  return read_sequence(r, [](JsonReader& rr) { return Event::read(rr); });
}

std::expected<std::vector<Event>, JsonError> deserialize_event_list(std::string_view text) {
  JsonReader r(text);
  auto list = read_event_list(r);
  if (!list) return list;
  if (auto end = r.end(); !end) return std::unexpected(end.error());
  return list;
}

std::expected<Span, std::string> duration_from_secs_f64(double s) {
  // Whole nanoseconds: 1.5 becomes 1500000000.
  double n = std::round(s * 1e9);  // half away from zero
  constexpr double kLimit = 9223372036854775808.0;  // 2^63
  // NaN needs its own test because every comparison with it is false; the infinities fail the
  // limit.
  if (std::isnan(n) || std::fabs(n) > kLimit) {
    return std::unexpected("duration " + f64_plain(s) + " s is not finite or out of range (at most ±9223372037 s)");
  }
  // Exactly 2^63 passes the check above but does not fit the integer, and casting it would be
  // undefined, so it becomes INT64_MAX. The lower end, -2^63, fits as it is.
  std::int64_t ns = n >= kLimit ? INT64_MAX : static_cast<std::int64_t>(n);
  return Span::from_nanos(ns);
}

double duration_as_secs_f64(Span d) {
  // A span whose nanoseconds fit 64 bits is divided once; a longer one is put together from its
  // seconds and the rest.
  if (auto n = d.nanos_i64()) return static_cast<double>(*n) / 1e9;
  return static_cast<double>(d.secs()) + static_cast<double>(d.subsec_nanos()) / 1e9;
}

void append_duration(std::string& out, Span d) { append_f64_short(out, duration_as_secs_f64(d)); }

}  // namespace tm_models
