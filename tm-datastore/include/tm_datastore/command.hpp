// The requests a Datastore handle sends to its worker and the replies it gets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "tm_models/bucket.hpp"
#include "tm_models/compact_event.hpp"
#include "tm_models/event.hpp"
#include "tm_models/json.hpp"
#include "tm_models/time.hpp"
#include "tm_platform/staging_file.hpp"

namespace tm_datastore {

// Events in order, in blocks of at most kCompactEventBlock, so that a caller
// moving them into another container frees each block as it goes instead of
// holding two whole copies.
using CompactEventBlocks = std::vector<std::vector<tm_models::CompactEvent>>;
inline constexpr std::size_t kCompactEventBlock = 65536;

// The time a stored event covered, from its start to its end: what a write
// that replaced or removed it changed, for callers that track such ranges.
struct StoredSpan {
  tm_models::Instant start;
  tm_models::Instant end;
  friend bool operator==(const StoredSpan&, const StoredSpan&) = default;
};

// One request. Requests that carry a staging file are move-only; the file is
// closed with the request when the worker cannot hand it back.
struct Command {
  struct Export { std::optional<std::string> bucket_id; tm_platform::StagingFile file; };
  struct ExportCsv {
    std::string bucket_id;
    std::optional<tm_models::Instant> start, end;
    std::optional<std::uint64_t> limit;
    tm_platform::StagingFile file;
  };
  // The clipped event list as the JSON array, written into `file`.
  struct ListEventsJson {
    std::string bucket_id;
    std::optional<tm_models::Instant> start, end;
    std::optional<std::uint64_t> limit;
    tm_platform::StagingFile file;
  };
  // With `existing_only`, an id that is free is refused with NoSuchBucket
  // and nothing is created (an existing one still gets BucketAlreadyExists).
  struct CreateBucket { tm_models::Bucket bucket; bool existing_only = false; };
  struct DeleteBucket { std::string bucket_id; };
  struct GetBucket { std::string bucket_id; };
  struct GetBuckets {};
  struct InsertEvents { std::string bucket_id; std::vector<tm_models::Event> events; };
  struct FilterEvents { std::string bucket_id; std::vector<tm_models::Event> events; };
  struct Heartbeat { std::string bucket_id; tm_models::Event heartbeat; double pulsetime = 0; };
  struct GetEvent { std::string bucket_id; std::int64_t event_id = 0; };
  struct GetEvents {
    std::string bucket_id;
    std::optional<tm_models::Instant> start, end;
    std::optional<std::uint64_t> limit;
    bool raw = false;  // false clips the events to the window
    bool compact = false;  // true answers CompactEventList (clipped, never raw)
  };
  struct GetEventCount { std::string bucket_id; std::optional<tm_models::Instant> start, end; };
  struct DeleteEventsById { std::string bucket_id; std::vector<std::int64_t> event_ids; };
  // Looks the ids up and deletes those found, in one step: answers Deleted.
  struct DeleteFoundEvents { std::string bucket_id; std::vector<std::int64_t> event_ids; };
  // Removes one chunk of what deleted buckets left behind: answers Count,
  // 1 while more is left, 0 once nothing is.
  struct PurgeRetiredBuckets {};
  struct ForceCommit {};
  struct GetKeyValues { std::string pattern; };  // an SQL LIKE pattern
  struct GetKeyValue { std::string key; };
  struct SetKeyValue { std::string key, value; };
  struct SetKeyValueCommit { std::string key, value; };
  struct SetKeyValueMember { std::string key, member; tm_models::Json value; };
  struct DeleteKeyValue { std::string key; };
  struct ReloadPrivacyFilters {};
  struct ReloadBuckets {};
  struct RenameBucket { std::string old_id, new_id; };
  struct MigrateHostname { std::string hostname; };
  struct MigrateLegacyBucketNames {};
  struct Close {};

  using Variant = std::variant<Export, ExportCsv, CreateBucket, DeleteBucket, GetBucket, GetBuckets, InsertEvents, FilterEvents,
                               Heartbeat, GetEvent, GetEvents, GetEventCount, DeleteEventsById, ForceCommit,
                               GetKeyValues, GetKeyValue, SetKeyValue, SetKeyValueCommit, SetKeyValueMember,
                               DeleteKeyValue, ReloadPrivacyFilters, ReloadBuckets, RenameBucket,
                               MigrateHostname, MigrateLegacyBucketNames, Close,
                               ListEventsJson, DeleteFoundEvents, PurgeRetiredBuckets>;
  Variant value;

  template <class T>
  Command(T v) : value(std::move(v)) {}
};

using BucketMap = std::map<std::string, tm_models::Bucket>;

// One reply.
struct Response {
  // The staging file positioned after the document, and the id of the only
  // bucket exported (the requested one, or the only one there is).
  struct Export { tm_platform::StagingFile file; std::optional<std::string> bucket_name; };
  struct ExportCsv { tm_platform::StagingFile file; };
  // The staging file positioned after the event list, and its length in bytes.
  struct EventListFile { tm_platform::StagingFile file; std::uint64_t size = 0; };
  struct Empty {};
  struct Bucket { tm_models::Bucket bucket; };
  struct BucketMap { tm_datastore::BucketMap buckets; };
  struct Event { tm_models::Event event; };
  // For an insert: `replaced` holds the spans the replaced events of this
  // bucket had before (ids that named none add nothing).
  struct EventList { std::vector<tm_models::Event> events; std::vector<StoredSpan> replaced = {}; };
  // The events found and deleted (each id once) and the spans they had.
  struct Deleted { std::uint64_t count = 0; std::vector<StoredSpan> spans; };
  struct CompactEventList { CompactEventBlocks blocks; };
  struct FilteredEvents { std::vector<std::optional<tm_models::Event>> events; };
  struct Count { std::int64_t count = 0; };
  struct KeyValue { std::string value; };
  struct KeyValues { std::map<std::string, std::string> values; };

  using Variant = std::variant<Export, ExportCsv, Empty, Bucket, BucketMap, Event, EventList, FilteredEvents, Count, KeyValue, KeyValues,
                               EventListFile, CompactEventList, Deleted>;
  Variant value;

  template <class T>
  Response(T v) : value(std::move(v)) {}

  // The variant name with its payload in parentheses: Count(3), KeyValue("x"), Empty.
  std::string diagnostic() const;
};

}  // namespace tm_datastore
