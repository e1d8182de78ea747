// The pieces of the export document's reader, shared by the reader that
// builds the whole document and the one that reads it in passes, so that both
// accept and refuse exactly the same texts.
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "tm_models/bucket.hpp"
#include "tm_models/json_reader.hpp"

namespace tm_models {

// Reads the value of a bucket's "events" member (null included) into the
// bucket, or wherever it likes.
using EventListReader = std::function<std::expected<void, JsonError>(JsonReader&, Bucket&)>;
// A bucket record whose "events" member `read_events` reads.
std::expected<Bucket, JsonError> read_bucket(JsonReader& r, const EventListReader& read_events);

// Takes one element of a lenient event list; false ends the read there.
using ElementSink = std::function<bool(ParseAttempt&&)>;
// How deep an event list's elements may nest: within what the text around
// the list leaves, or each element's members counted afresh (so an event's
// data may nest as deep as a text of its own), as an export's lists are read.
enum class ElementDepth { Nested, Afresh };
// The lenient event list ('[' only) element by element, as TryVec::read
// reads it (with ElementDepth::Nested); `report_discarded` prints the line
// for each dropped element. When `take` ends the read early the reader is
// left inside the list.
std::expected<void, JsonError> scan_event_list(JsonReader& r, bool report_discarded, const ElementSink& take,
                                               ElementDepth depth);
// A bucket's "events" member as an export holds it: null, or a list read
// with ElementDepth::Afresh.
std::expected<std::optional<TryVec>, JsonError> read_export_event_list(JsonReader& r);

// Reads one member of the "buckets" map: its key, the reader at its value.
using BucketMemberReader = std::function<std::expected<void, JsonError>(std::string key, JsonReader&)>;
// The whole export document (both shapes, the trailing-characters check
// included), each member of "buckets" read by `read_member` in document order.
// Each bucket's members are limited in depth as if each began a text of its
// own (JsonReader::count_members_afresh), so that whatever the server stored
// reads back: an export nests a bucket's data and events four levels deeper
// than the requests that stored them.
std::expected<void, JsonError> read_export_document(std::string_view text, const BucketMemberReader& read_member);

}  // namespace tm_models
