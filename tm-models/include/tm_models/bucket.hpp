// Buckets (named containers of events), their lenient event list and the
// export document that moves whole buckets between servers.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tm_models/event.hpp"
#include "tm_models/json.hpp"
#include "tm_models/time.hpp"

namespace tm_models {

class JsonReader;

struct BucketMetadata {
  std::optional<Instant> start;  // earliest event start
  std::optional<Instant> end;    // latest event end
  Json serialize_value() const;
};

// One element of a lenient event list.
struct ParseAttempt {
  enum class Kind { Parsed, Unparsed, NotPresent };
  Kind kind = Kind::NotPresent;
  Event event;  // Parsed
  Json value;   // Unparsed
};

// The lenient event list of export documents: well-formed elements that are
// not events are kept as Unparsed, malformed ones are dropped with a line on
// standard output.
struct TryVec {
  std::vector<ParseAttempt> inner;

  // The events of the Parsed entries, in order.
  std::vector<const Event*> parsed() const;
  std::vector<Event> take_parsed() &&;
  Json serialize_value() const;
  static TryVec from_events(std::vector<Event> events);
  static std::expected<TryVec, JsonError> read(JsonReader& r);
};

struct Bucket {
  std::optional<std::int64_t> bid;  // row id; never in JSON
  std::string id;
  std::string _type;
  std::string client;
  std::string hostname;
  std::optional<Instant> created;
  Json data = Json::object();
  BucketMetadata metadata;  // written, never read
  std::optional<TryVec> events;
  std::optional<Instant> last_updated;

  // {"id":…,"type":…,"client":…,"hostname":…,"created":…,"data":…,
  //  "metadata":{"start":…,"end":…},"events":…,"last_updated":…}
  void serialize_json(std::string& out) const;
  std::string to_json() const;
  Json serialize_value() const;

  static std::expected<Bucket, JsonError> deserialize(std::string_view text);
  static std::expected<Bucket, JsonError> read(JsonReader& r);
};

// Writes a map of buckets as one object named by bucket id.
void serialize_bucket_map(std::string& out, const std::map<std::string, Bucket>& buckets);

struct BucketsExport {
  std::map<std::string, Bucket> buckets;

  // The depth limit counts afresh inside each bucket and each event: a
  // bucket's or an event's data may nest as deep as a text of its own (its
  // 128th level is refused), however deep the document holds it.
  static std::expected<BucketsExport, JsonError> deserialize(std::string_view text);
};

}  // namespace tm_models
