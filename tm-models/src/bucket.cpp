/*
 * Reads buckets, their event lists and bucket exports from JSON in one forward pass over a
 * JsonReader, and writes them back as text or as a Json tree. An opened map or array is read by a
 * body function whose result goes through JsonReader::finish for the closing bracket. A bucket's
 * events are read by a callback, so one bucket reader serves both plain buckets and exports, which
 * differ in how nesting depth is counted. Event elements are classified one at a time in
 * scan_event_list; those that fail to parse stay in the TryVec as raw values but are left out when
 * a bucket is written.
 */
#include "tm_models/bucket.hpp"

#include <cstdio>

#include "bucket_read.hpp"
#include "tm_models/field_readers.hpp"
#include "tm_models/json_reader.hpp"
#include "tm_models/record_fields.hpp"
#include "tm_models/timestamp.hpp"

namespace tm_models {
namespace {

// Fills the {expected} part of the error for an array that ends too soon, as in "invalid length 3,
// expected struct Bucket with 8 elements".
constexpr std::string_view kBucketSeq = "struct Bucket with 8 elements";

// An absent time becomes an explicit null, so the key is still present; append_optional_time does
// the same for direct text output.
Json optional_time_value(const std::optional<Instant>& t) {
  return t ? Json(timestamp_text(*t)) : Json(nullptr);
}

void append_optional_time(std::string& out, const std::optional<Instant>& t) {
  if (!t) {
    out += "null";
    return;
  }
  // The quotes can be added by hand because a timestamp text has no character that JSON needs
  // escaped.
  out.push_back('"');
  append_timestamp(out, *t);
  out.push_back('"');
}

// Every element of an event list, each as parsed or kept raw.
std::expected<TryVec, JsonError> collect_events(JsonReader& r, ElementDepth depth) {
  TryVec out;
  // The sink returns true each time, so the scan never stops early and a successful result covers
  // the whole list.
  auto ok = scan_event_list(
      r, true,
      [&out](ParseAttempt&& a) {
        out.inner.push_back(std::move(a));
        return true;
      },
      depth);
  if (!ok) return std::unexpected(ok.error());
  return out;
}

// A JSON null succeeds with an empty optional, which stays distinct from "[]", an engaged TryVec
// without elements.
std::expected<std::optional<TryVec>, JsonError> read_optional_events(JsonReader& r, ElementDepth depth) {
  auto null = r.read_null_if_present();
  if (!null) return std::unexpected(null.error());
  if (*null) return std::optional<TryVec>();
  auto events = collect_events(r, depth);
  if (!events) return std::unexpected(events.error());
  return std::optional<TryVec>(std::move(*events));
}

// The line is built whole and flushed at once, so it appears on stdout even if the read fails
// right after.
void print_discarded(const JsonError& e) {
  std::string line = "Failed to parse event because '" + e.to_string() + "', the event will be discarded\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

// Leaves the closing bracket unread; read_bucket passes the result to finish, which deals with it.
std::expected<Bucket, JsonError> read_bucket_body(JsonReader& r, JsonReader::Shape shape,
                                                  const EventListReader& read_events) {
  Bucket b;
  if (shape == JsonReader::Shape::Map) {
    // The enumerators are indexes into kNames, since read_record_fields calls take with the
    // position of the matched name. Both lists must keep the same order; kEvents has no case of
    // its own and lands in the default branch.
    enum { kId, kType, kClient, kHost, kCreated, kData, kEvents, kUpdated, kCount };
    static constexpr std::string_view kNames[kCount] = {"id",      "type", "client", "hostname",
                                                        "created", "data", "events", "last_updated"};
    auto take_string = [&](std::string& dst) -> std::expected<void, JsonError> {
      auto s = read_string_field(r);
      if (!s) return std::unexpected(s.error());
      dst = std::move(*s);
      return {};
    };
    auto take_time = [&](std::optional<Instant>& dst) -> std::expected<void, JsonError> {
      auto t = read_optional_timestamp_field(r);
      if (!t) return std::unexpected(t.error());
      dst = *t;
      return {};
    };
    auto take = [&](std::size_t f) -> std::expected<void, JsonError> {
      switch (f) {
        case kId: return take_string(b.id);
        case kType: return take_string(b._type);
        case kClient: return take_string(b.client);
        case kHost: return take_string(b.hostname);
        case kCreated: return take_time(b.created);
        case kUpdated: return take_time(b.last_updated);
        case kData: {
          auto d = read_map_field(r);
          if (!d) return std::unexpected(d.error());
          b.data = std::move(*d);
          return {};
        }
        default: return read_events(r, b);
      }
    };
    // Only type, client and hostname must be given; any other absent key leaves the member as
    // Bucket initialises it. Names are checked in kNames order, so a map lacking both type and
    // hostname reports type.
    auto ok = read_record_fields(r, kNames, {kType, kClient, kHost}, take);
    if (!ok) return std::unexpected(ok.error());
    return b;
  }
  // Sequence form: id, type, client, hostname, created, data, events, last_updated.
  bool first = true;
  // Unlike the map form, created, events and last_updated must hold a place here, if only as null:
  // an array ending after four values fails with length 4. A ninth value is not read by this loop
  // and is left for finish to refuse.
  for (std::size_t pos = 0; pos < 8; ++pos) {
    auto more = r.next_element(first);
    if (!more) return std::unexpected(more.error());
    if (!*more) {
      // Continuing asks the reader again for the next position, so a default does not make a short
      // array acceptable: an array of five values passes position 5 and then fails at position 6.
      if (pos == 0 || pos == 5) continue;  // id and data have defaults
      return std::unexpected(invalid_length(pos, kBucketSeq));
    }
    std::expected<void, JsonError> ok;
    switch (pos) {
      case 0: case 1: case 2: case 3: {
        std::string* dst[] = {&b.id, &b._type, &b.client, &b.hostname};
        auto s = read_string_field(r);
        if (!s) ok = std::unexpected(s.error());
        else *dst[pos] = std::move(*s);
        break;
      }
      case 4: case 7: {
        auto t = read_optional_timestamp_field(r);
        if (!t) ok = std::unexpected(t.error());
        else (pos == 4 ? b.created : b.last_updated) = *t;
        break;
      }
      case 5: {
        auto d = read_map_field(r);
        if (!d) ok = std::unexpected(d.error());
        else b.data = std::move(*d);
        break;
      }
      case 6: ok = read_events(r, b); break;
    }
    if (!ok) return std::unexpected(ok.error());
  }
  return b;
}

}  // namespace

Json BucketMetadata::serialize_value() const {
  Json v = Json::object();
  v["start"] = optional_time_value(start);
  v["end"] = optional_time_value(end);
  return v;
}

// The pointers refer into inner, so they hold only while this TryVec lives and inner is not
// changed.
std::vector<const Event*> TryVec::parsed() const {
  std::vector<const Event*> out;
  for (const auto& a : inner) {
    if (a.kind == ParseAttempt::Kind::Parsed) out.push_back(&a.event);
  }
  return out;
}

// Moves the events out, leaving the entries of inner in place with moved-from events; hence
// callable only on an rvalue.
std::vector<Event> TryVec::take_parsed() && {
  std::vector<Event> out;
  for (auto& a : inner) {
    if (a.kind == ParseAttempt::Kind::Parsed) out.push_back(std::move(a.event));
  }
  return out;
}

Json TryVec::serialize_value() const {
  Json arr = Json::array();
  for (const Event* e : parsed()) arr.push_back(e->serialize_value());
  return arr;
}

TryVec TryVec::from_events(std::vector<Event> events) {
  TryVec v;
  v.inner.reserve(events.size());
  for (auto& e : events) v.inner.push_back({ParseAttempt::Kind::Parsed, std::move(e), Json()});
  return v;
}

std::expected<TryVec, JsonError> TryVec::read(JsonReader& r) { return collect_events(r, ElementDepth::Nested); }

std::expected<std::optional<TryVec>, JsonError> read_export_event_list(JsonReader& r) {
  return read_optional_events(r, ElementDepth::Afresh);
}

// Hands the elements to take in list order without storing them. With report_discarded, only
// elements that read_value refuses (and a trailing comma) are printed; well-formed JSON that is no
// event reaches take as Unparsed, without a message.
std::expected<void, JsonError> scan_event_list(JsonReader& r, bool report_discarded, const ElementSink& take,
                                               ElementDepth depth) {
  auto shape = r.begin_seq_only("a sequence");
  if (!shape) return std::unexpected(shape.error());
  bool first = true;
  bool stopped = false;
  auto body = [&]() -> std::expected<void, JsonError> {
    while (true) {
      auto more = r.next_element(first);
      if (!more) {
        // Matches the reader's message text exactly; with a different wording there, a trailing
        // comma would fail the whole list.
        if (more.error().message == "trailing comma") {
          // Report it like a bad element and end the list at the bracket.
          if (report_discarded) print_discarded(more.error());
          r.peek_ws();
          return {};
        }
        return std::unexpected(more.error());
      }
      if (!*more) return {};
      const int saved = depth == ElementDepth::Afresh ? r.count_members_afresh() : 0;
      auto v = r.read_value();
      // Restored before v is examined, so the outer depth count is back on the failure path as
      // well.
      if (depth == ElementDepth::Afresh) r.restore_depth(saved);
      if (!v) {
        // A malformed element is dropped; the list goes on when a separator follows.
        if (report_discarded) print_discarded(v.error());
        // Recovery depends on where the failed read stopped: at a comma or closing bracket the
        // loop resumes, anywhere else the element's own error fails the list.
        auto c = r.peek_ws();
        if (c && (*c == ',' || *c == ']')) continue;
        return std::unexpected(v.error());
      }
      ParseAttempt a;
      if (v->is_null()) {
        a.kind = ParseAttempt::Kind::NotPresent;
      } else if (v->is_object() || v->is_array()) {
        // The value is passed without being moved, because a failed conversion still needs it as
        // the raw value.
        auto e = Event::from_value(*v);
        if (e) {
          a.kind = ParseAttempt::Kind::Parsed;
          a.event = std::move(*e);
        } else {
          a.kind = ParseAttempt::Kind::Unparsed;
          a.value = std::move(*v);
        }
      } else {
        a.kind = ParseAttempt::Kind::Unparsed;
        a.value = std::move(*v);
      }
      if (!take(std::move(a))) {
        stopped = true;
        return {};
      }
    }
  };
  auto done = body();
  // Success here leaves the reader in the middle of the list, as finish is skipped; a caller whose
  // sink returns false must not read on as if the list were closed.
  if (stopped) return {};  // the rest of the list is not read
  return r.finish(*shape, std::move(done));
}

// Writes the same keys as serialize_value without building a tree, so a change to one belongs in
// the other. The metadata key is output only: the map reader does not know it and skips it.
void Bucket::serialize_json(std::string& out) const {
  out += "{\"id\":";
  write_json_string(out, id);
  out += ",\"type\":";
  write_json_string(out, _type);
  out += ",\"client\":";
  write_json_string(out, client);
  out += ",\"hostname\":";
  write_json_string(out, hostname);
  out += ",\"created\":";
  append_optional_time(out, created);
  out += ",\"data\":";
  write_json(out, data);
  out += ",\"metadata\":{\"start\":";
  append_optional_time(out, metadata.start);
  out += ",\"end\":";
  append_optional_time(out, metadata.end);
  out += "},\"events\":";
  if (!events) {
    out += "null";
  } else {
    out.push_back('[');
    bool first = true;
    for (const Event* e : events->parsed()) {
      if (!first) out.push_back(',');
      first = false;
      e->serialize_json(out);
    }
    out.push_back(']');
  }
  out += ",\"last_updated\":";
  append_optional_time(out, last_updated);
  out.push_back('}');
}

std::string Bucket::to_json() const {
  std::string s;
  serialize_json(s);
  return s;
}

Json Bucket::serialize_value() const {
  Json v = Json::object();
  v["id"] = id;
  v["type"] = _type;
  v["client"] = client;
  v["hostname"] = hostname;
  v["created"] = optional_time_value(created);
  v["data"] = data;
  v["metadata"] = metadata.serialize_value();
  v["events"] = events ? events->serialize_value() : Json(nullptr);
  v["last_updated"] = optional_time_value(last_updated);
  return v;
}

// Events read this way count their nesting on top of the enclosing bucket's; exports use
// read_export_event_list, which counts afresh for each event.
std::expected<Bucket, JsonError> Bucket::read(JsonReader& r) {
  return read_bucket(r, [](JsonReader& r, Bucket& b) -> std::expected<void, JsonError> {
    auto ev = read_optional_events(r, ElementDepth::Nested);
    if (!ev) return std::unexpected(ev.error());
    b.events = std::move(*ev);
    return {};
  });
}

std::expected<Bucket, JsonError> read_bucket(JsonReader& r, const EventListReader& read_events) {
  auto shape = r.begin("struct Bucket");
  if (!shape) return std::unexpected(shape.error());
  return r.finish(*shape, read_bucket_body(r, *shape, read_events));
}

std::expected<Bucket, JsonError> Bucket::deserialize(std::string_view text) {
  JsonReader r(text);
  auto b = read(r);
  if (!b) return b;
  if (auto end = r.end(); !end) return std::unexpected(end.error());
  return b;
}

// The members come out in the map's key order, under the map key, which need not equal the
// bucket's id.
void serialize_bucket_map(std::string& out, const std::map<std::string, Bucket>& buckets) {
  out.push_back('{');
  bool first = true;
  for (const auto& [name, b] : buckets) {
    if (!first) out.push_back(',');
    first = false;
    write_json_string(out, name);
    out.push_back(':');
    b.serialize_json(out);
  }
  out.push_back('}');
}

namespace {

// Gives each member its own depth count and restores the outer one before checking the result.
// Repeated names are not refused here but passed to read_member, which decides what they mean and
// must consume the member's value.
std::expected<void, JsonError> read_bucket_map(JsonReader& r, const BucketMemberReader& read_member) {
  auto shape = r.begin_map_only("a map");
  if (!shape) return std::unexpected(shape.error());
  auto body = [&]() -> std::expected<void, JsonError> {
    bool first = true;
    while (true) {
      auto key = r.next_key(first);
      if (!key) return std::unexpected(key.error());
      if (!*key) return {};
      const int saved = r.count_members_afresh();
      auto m = read_member(std::move(**key), r);
      r.restore_depth(saved);
      if (!m) return std::unexpected(m.error());
    }
  };
  return r.finish(*shape, body());
}

}  // namespace

// Accepts a map with a "buckets" key or an array whose first element is the bucket map. Buckets
// are handed over as they are read, so read_member may already have run for several of them when a
// later error fails the document.
std::expected<void, JsonError> read_export_document(std::string_view text, const BucketMemberReader& read_member) {
  JsonReader r(text);
  auto shape = r.begin("struct BucketsExport");
  if (!shape) return std::unexpected(shape.error());
  auto body = [&]() -> std::expected<void, JsonError> {
    bool first = true;
    if (*shape == JsonReader::Shape::Seq) {
      auto more = r.next_element(first);
      if (!more) return std::unexpected(more.error());
      if (!*more) return std::unexpected(invalid_length(0, "struct BucketsExport with 1 element"));
      return read_bucket_map(r, read_member);
    }
    bool seen = false;
    while (true) {
      auto key = r.next_key(first);
      if (!key) return std::unexpected(key.error());
      if (!*key) break;
      if (**key != "buckets") {
        if (auto s = r.skip_value(); !s) return std::unexpected(s.error());
        continue;
      }
      if (seen) return std::unexpected(r.at_key(duplicate_field("buckets")));
      seen = true;
      if (auto m = read_bucket_map(r, read_member); !m) return std::unexpected(m.error());
    }
    if (!seen) return std::unexpected(missing_field("buckets"));
    return {};
  };
  auto done = r.finish(*shape, body());
  if (!done) return done;
  return r.end();
}

std::expected<BucketsExport, JsonError> BucketsExport::deserialize(std::string_view text) {
  BucketsExport doc;
  // The buckets gather in doc, which is returned only if the whole text reads without error;
  // otherwise those already read are dropped.
  auto done = read_export_document(text, [&doc](std::string key, JsonReader& r) -> std::expected<void, JsonError> {
    auto b = read_bucket(r, [](JsonReader& r, Bucket& b) -> std::expected<void, JsonError> {
      auto ev = read_export_event_list(r);
      if (!ev) return std::unexpected(ev.error());
      b.events = std::move(*ev);
      return {};
    });
    if (!b) return std::unexpected(b.error());
    // A key given twice: the later bucket stands.
    doc.buckets.insert_or_assign(std::move(key), std::move(*b));
    return {};
  });
  if (!done) return std::unexpected(done.error());
  return doc;
}

}  // namespace tm_models
