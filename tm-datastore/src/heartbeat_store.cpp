// Heartbeats: extend the bucket's last event or store a new one.
#include <cstdint>

#include "instance.hpp"
#include "time_encoding.hpp"
#include "tm_platform/log.hpp"
#include "tm_transform/heartbeat.hpp"

namespace tm_datastore {

using tm_models::Event;
using tm_models::Json;

Result<Event> DatastoreInstance::heartbeat(Connection& conn, std::string_view bucket_id, Event hb, double pulsetime,
                                           LastEventCache& cache, InsertEffects* effects) {
  constexpr const char* kTarget = "tm_datastore::datastore";
  auto found = lookup(bucket_id);
  if (!found) return std::unexpected(found.error());
  tm_models::Bucket& bucket = **found;
  if (auto span = event_nanos_span(hb); !span) return std::unexpected(span.error());

  // The entry is taken out for the heartbeat and put back only when it
  // succeeded, so any failure below makes the next heartbeat read the
  // database again. Its node is reused: most heartbeats hit it.
  auto entry = cache.find(bucket.id);
  std::optional<Event> last;
  if (entry != cache.end()) {
    last = std::move(entry->second);
    entry->second.reset();
  }
  struct Forget {
    LastEventCache& cache;
    LastEventCache::iterator entry;
    ~Forget() {
      if (entry != cache.end()) cache.erase(entry);
    }
  } forget{cache, entry};
  auto remember = [&](Event e) {
    if (entry != cache.end()) {
      entry->second = std::move(e);
      forget.entry = cache.end();
    } else {
      cache.emplace(bucket.id, std::move(e));
    }
  };

  if (!last) {
    auto newest = get_events(conn, bucket_id, std::nullopt, std::nullopt, 1, EventReadMode::Clipped);
    if (!newest) return std::unexpected(newest.error());
    if (newest->empty()) {
      std::vector<Event> one;
      one.push_back(std::move(hb));
      auto stored = insert_events(conn, bucket_id, std::move(one), effects);
      if (!stored) return std::unexpected(stored.error());
      return std::move(stored->front());
    }
    last = std::move(newest->front());
  }

  // The merge rule looks at the data only through json_equal. Checking that
  // here lets the rule run on the two events without their data, so the
  // data is neither copied nor freed on this thread. Unequal data goes to
  // the rule as it is, which refuses it with its own log line.
  std::optional<Event> merged;
  if (tm_models::json_equal(last->data, hb.data)) {
    Json last_data = std::move(last->data);
    Json hb_data = std::move(hb.data);
    merged = tm_transform::heartbeat(*last, hb, pulsetime);
    last->data = std::move(last_data);
    hb.data = std::move(hb_data);
  } else {
    merged = tm_transform::heartbeat(*last, hb, pulsetime);
  }
  if (merged) {
    TM_DEBUG(kTarget, "Merged heartbeat successfully");
    if (!last->id) return std::unexpected(DatastoreError::internal("last_event has no ID"));
    // The merged event is the last one with the merged span.
    last->timestamp = merged->timestamp;
    last->duration = merged->duration;
    if (auto r = replace_last_event(conn, bucket_id, *last->id, *last); !r) return std::unexpected(r.error());
    // The cache keeps the last event; the answer carries the heartbeat's own
    // data when it is the same value written alike: the caller made it, so
    // it goes back without this thread touching or freeing its memory.
    merged->id = last->id;
    merged->data = tm_models::json_identical(hb.data, last->data) ? std::move(hb.data) : last->data;
    remember(std::move(*last));
    return std::move(*merged);
  }
  TM_DEBUG(kTarget, "Failed to merge heartbeat");
  std::vector<Event> one;
  one.push_back(std::move(hb));
  auto stored = insert_events(conn, bucket_id, std::move(one), effects);
  if (!stored) return std::unexpected(stored.error());
  remember(stored->front());
  return std::move(stored->front());
}

}  // namespace tm_datastore
