// The access method over a datastore handle.
#include "accessmethod.hpp"
#include "copy_notes.hpp"
#include "tm_models/json.hpp"

namespace tm_sync {

using tm_datastore::Datastore;
using tm_models::Bucket;
using tm_models::Event;
using tm_models::Instant;

namespace {

// Takes the whole result, whatever its value type, so callers need not unpack it. r must hold an
// error: calling error() on a successful result is undefined behaviour.
template <class T>
std::unexpected<std::string> text_error(const tm_datastore::Result<T>& r) {
  return std::unexpected(r.error().diagnostic());
}

// The commit that follows a successful write.
TextResult<void> commit(const Datastore& ds) {
  // A failed commit fails the calling method too, even though its write was accepted before.
  if (auto c = ds.force_commit(); !c) return std::unexpected(c.error().diagnostic());
  return {};
}

}  // namespace

TextResult<BucketMap> DatastoreAccess::get_buckets() const {
  auto r = ds_.get_buckets();
  if (!r) return text_error(r);
  return std::move(*r);
}

std::expected<Bucket, DatastoreError> DatastoreAccess::get_bucket(const std::string& bucket_id) const {
  // The error passes through with its kind, so a caller can still tell a missing bucket from
  // another failure.
  return ds_.get_bucket(bucket_id);
}

std::expected<void, DatastoreError> DatastoreAccess::create_bucket(const Bucket& bucket) const {
  // r already has this method's result type, so the error keeps its kind. The commit runs only
  // after a successful create, and its result becomes the method's own.
  if (auto r = ds_.create_bucket(bucket); !r) return r;
  return ds_.force_commit();
}

TextResult<std::vector<Event>> DatastoreAccess::get_events(const std::string& bucket_id, std::optional<Instant> start,
                                                           std::optional<Instant> end,
                                                           std::optional<std::uint64_t> limit) const {
  auto r = ds_.get_events(bucket_id, start, end, limit);
  if (!r) return text_error(r);
  return std::move(*r);
}

TextResult<std::vector<Event>> DatastoreAccess::get_events_unclipped(const std::string& bucket_id,
                                                                     std::optional<Instant> start,
                                                                     std::optional<Instant> end,
                                                                     std::optional<std::uint64_t> limit) const {
  // The datastore has an unclipped read of its own, so no event has to be fetched a second time by
  // id, as happens over the server.
  auto r = ds_.get_events_unclipped(bucket_id, start, end, limit);
  if (!r) return text_error(r);
  return std::move(*r);
}

TextResult<EventWindow> DatastoreAccess::get_event_window(const std::string& bucket_id, Instant start,
                                                         Instant end) const {
  auto blocks = ds_.get_events_compact(bucket_id, start, end);
  if (!blocks) return text_error(blocks);
  // Counts the same window that was just read, to find out whether the compact read left rows out.
  auto count = ds_.get_event_count(bucket_id, start, end);
  if (!count) return text_error(count);
  std::size_t n = 0;
  for (const auto& block : *blocks) n += block.size();
  // Blocks of 100, 100 and 40 events give n = 240; a count of 241 means a row was passed over, and
  // the window is read again whole. A write landing between the two calls can also make them
  // differ, which leads to the same slower read.
  if (static_cast<std::int64_t>(n) != *count) {
    // The compact read passes over rows it cannot read; the whole read
    // fails on them for a peer's file, as a copy must.
    auto whole = ds_.get_events_unclipped(bucket_id, start, end, std::nullopt);
    if (!whole) return text_error(whole);
    return window_of_events(*whole);
  }
  // The blocks move to their final place before the window's events are built from them, and the
  // window keeps them below, so whatever the events refer to inside them lives as long as the
  // window.
  auto kept = std::make_shared<const tm_datastore::CompactEventBlocks>(std::move(*blocks));
  EventWindow window;
  window.events.reserve(n);
  // Flattens the blocks in order, so the events keep the order of the compact read.
  for (const auto& block : *kept)
    for (const auto& e : block) window.events.push_back({e.id, e.timestamp, e.duration, e.data_text});
  window.storage = std::move(kept);
  return window;
}

TextResult<Event> DatastoreAccess::get_event(const std::string& bucket_id, std::int64_t event_id) const {
  auto r = ds_.get_event(bucket_id, event_id);
  if (!r) return text_error(r);
  return std::move(*r);
}

TextResult<void> DatastoreAccess::insert_events(const std::string& bucket_id, std::vector<Event> events) const {
  if (auto r = ds_.insert_events(bucket_id, events); !r) return text_error(r);
  // Each insert is committed before it reports success. page_loop relies on this order: it records
  // how far a copy got only after the page's inserts have returned.
  return commit(ds_);
}

TextResult<std::int64_t> DatastoreAccess::get_event_count(const std::string& bucket_id) const {
  auto r = ds_.get_event_count(bucket_id, std::nullopt, std::nullopt);
  if (!r) return text_error(r);
  return *r;
}

TextResult<void> DatastoreAccess::heartbeat(const std::string& bucket_id, Event event, double pulsetime) const {
  if (auto r = ds_.heartbeat(bucket_id, std::move(event), pulsetime); !r) return text_error(r);
  return commit(ds_);
}

TextResult<void> DatastoreAccess::delete_events(const std::string& bucket_id, std::vector<std::int64_t> event_ids) const {
  // All ids go in one call followed by one commit, unlike the server version with its request per
  // id.
  if (auto r = ds_.delete_events_by_id(bucket_id, std::move(event_ids)); !r) return text_error(r);
  return commit(ds_);
}

TextResult<tm_models::Json> DatastoreAccess::get_copy_notes() const {
  auto r = ds_.get_key_value(std::string(kCopyNotesKey));
  if (!r) {
    // A missing key is the normal state when no copy is unfinished, because set_copy_notes deletes
    // the key for null notes.
    if (r.error().kind == DatastoreError::Kind::NoSuchKey) return tm_models::Json(nullptr);
    return text_error(r);
  }
  auto value = tm_models::parse_json(*r);
  if (!value) return tm_models::Json(nullptr);  // unreadable: as if none
  return std::move(*value);
}

TextResult<void> DatastoreAccess::set_copy_notes(const tm_models::Json& notes) const {
  const std::string key(kCopyNotesKey);
  if (notes.is_null()) {
    auto r = ds_.delete_key_value(key);
    // Deleting a key that is not there already gives the wanted state, so only other errors are
    // reported, and the commit below still runs.
    if (!r && r.error().kind != DatastoreError::Kind::NoSuchKey) return text_error(r);
  } else if (auto r = ds_.set_key_value(key, tm_models::to_json_text(notes)); !r) {
    return text_error(r);
  }
  return commit(ds_);
}

// Opens a file datastore at the path through a worker, with the legacy import given no value and
// both of its flags off.
Datastore new_without_import(std::string path) {
  return Datastore::spawn_worker(tm_datastore::DatastoreMethod::File, std::move(path),
                                 tm_datastore::LegacyImportOptions{std::nullopt, false, false});
}

}  // namespace tm_sync
