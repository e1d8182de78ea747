// The access method over the local server, through the blocking client.
#include <fmt/format.h>

#include "accessmethod.hpp"
#include "copy_notes.hpp"
#include "tm_models/json.hpp"
#include "tm_platform/log.hpp"

namespace tm_sync {

using tm_client::HttpError;
using tm_models::Bucket;
using tm_models::Event;
using tm_models::Instant;

namespace {

constexpr std::string_view kTarget = "tm_sync::accessmethod";

// An std::unexpected converts to a TextResult of whatever value type, so methods with different
// results can all return this directly.
std::unexpected<std::string> display(const HttpError& e) { return std::unexpected(e.to_string()); }

}  // namespace

std::string ClientAccess::debug_text() const { return client_.debug_string(); }

TextResult<BucketMap> ClientAccess::get_buckets() const {
  auto r = client_.get_buckets();
  if (!r) return display(r.error());
  // r carries the client's error type, so it cannot be returned as it is; the value is moved out
  // into a new result.
  return std::move(*r);
}

// Keeps a missing bucket apart from other failures: a 404 becomes no_such_bucket, while a 500 or a
// failed connection becomes an internal error.
std::expected<Bucket, DatastoreError> ClientAccess::get_bucket(const std::string& bucket_id) const {
  auto r = client_.get_bucket(bucket_id);
  if (r) return std::move(*r);
  // The kind is checked first, so the status is read only from an error that came with one.
  if (r.error().kind() == tm_client::HttpErrorKind::Status && r.error().status() == 404) {
    // The probe before a bucket is created: expected, not a fault.
    TM_DEBUG(kTarget, "{}", r.error().debug_string());
    return std::unexpected(DatastoreError::no_such_bucket(bucket_id));
  }
  TM_WARN(kTarget, "{}", r.error().debug_string());
  return std::unexpected(
      DatastoreError::internal(fmt::format("Unexpected error fetching bucket {}: {}", bucket_id, r.error().to_string())));
}

std::expected<void, DatastoreError> ClientAccess::create_bucket(const Bucket& bucket) const {
  // Whatever its status, a failure becomes an internal error; the kind alone does not tell a
  // caller why the bucket was not created.
  if (auto r = client_.create_bucket(bucket); !r) return std::unexpected(DatastoreError::internal(r.error().to_string()));
  return {};
}

TextResult<std::vector<Event>> ClientAccess::get_events(const std::string& bucket_id, std::optional<Instant> start,
                                                        std::optional<Instant> end,
                                                        std::optional<std::uint64_t> limit) const {
  auto r = client_.get_events(bucket_id, start, end, limit);
  if (!r) return display(r.error());
  return std::move(*r);
}

TextResult<std::vector<Event>> ClientAccess::get_events_unclipped(const std::string& bucket_id,
                                                                  std::optional<Instant> start,
                                                                  std::optional<Instant> end,
                                                                  std::optional<std::uint64_t> limit) const {
  // The limit applies to this first read only. The re-reads below replace events in place, so the
  // list keeps its length and positions.
  auto r = client_.get_events(bucket_id, start, end, limit);
  if (!r) return display(r.error());
  // The server clips to the window: an event that meets a bound exactly may
  // have been cut there, so it is read again whole by its id.
  for (Event& e : *r) {
    // Without an id there is no way to ask for the event again, so it stays as received.
    if (!e.id) continue;
    // With a start of 10:00, an event from 9:50 to 10:20 arrives as 10:00 to 10:20, matches here
    // and is read again. One that really starts at 10:00 matches too and costs a request without
    // changing. A bound that is not given matches nothing.
    bool at_start = start && e.timestamp == *start;
    bool at_end = end && e.calculate_endtime() == *end;
    if (!at_start && !at_end) continue;
    auto whole = client_.get_event(bucket_id, *e.id);
    // One failed re-read fails the whole call, since the list would otherwise mix clipped and
    // whole events.
    if (!whole) return display(whole.error());
    // The timestamp may now lie before start; page_loop clips it again before storing.
    e = std::move(*whole);
  }
  return std::move(*r);
}

TextResult<EventWindow> ClientAccess::get_event_window(const std::string& bucket_id, Instant start,
                                                      Instant end) const {
  auto r = client_.get_events_text(bucket_id, start, end, std::nullopt);
  if (!r) return display(r.error());
  return EventWindow{std::move(r->events), std::move(r->text)};
}

TextResult<Event> ClientAccess::get_event(const std::string& bucket_id, std::int64_t event_id) const {
  auto r = client_.get_event(bucket_id, event_id);
  if (!r) return display(r.error());
  return std::move(*r);
}

TextResult<void> ClientAccess::insert_events(const std::string& bucket_id, std::vector<Event> events) const {
  if (auto r = client_.insert_events(bucket_id, events); !r) return display(r.error());
  return {};
}

TextResult<std::int64_t> ClientAccess::get_event_count(const std::string& bucket_id) const {
  // No bounds are given, so the whole bucket is counted, as copy_bucket needs to compare its
  // counts before and after.
  auto r = client_.get_event_count(bucket_id, std::nullopt, std::nullopt);
  if (!r) return display(r.error());
  return *r;
}

TextResult<void> ClientAccess::heartbeat(const std::string& bucket_id, Event event, double pulsetime) const {
  // Gives the error's debug text, where the other text results here give its to_string form.
  if (auto r = client_.heartbeat(bucket_id, event, pulsetime); !r) return std::unexpected(r.error().debug_string());
  return {};
}

TextResult<void> ClientAccess::delete_events(const std::string& bucket_id, std::vector<std::int64_t> event_ids) const {
  // Sends one request per id and stops at the first failure; ids handled before it stay deleted.
  // An empty list sends nothing and succeeds.
  for (std::int64_t id : event_ids)
    if (auto r = client_.delete_event(bucket_id, id); !r) return display(r.error());
  return {};
}

// Returns the reason the id cannot be used, or nullopt when it can. sync_datastores asks this of
// both sides before it resolves a destination.
std::optional<std::string> ClientAccess::id_refusal(const std::string& bucket_id) const {
  if (bucket_id.find_first_of("\t\n\r") == std::string::npos) return std::nullopt;
  return std::string("its id holds a tab, line feed or carriage return, which a request to the server would drop");
}

TextResult<tm_models::Json> ClientAccess::get_copy_notes() const {
  auto r = client_.get_setting(kCopyNotesKey);
  // No error is turned into null here: a failed read makes sync_datastores give up the pass.
  if (!r) return display(r.error());
  return std::move(*r);
}

TextResult<void> ClientAccess::set_copy_notes(const tm_models::Json& notes) const {
  const auto& raw = client_.client();
  // Starts as a POST without a body; null notes turn it into a DELETE of the same URL, and other
  // notes become its JSON body. write_notes passes null once no unfinished copy is left.
  tm_client::Request request{tm_client::Method::Post, raw.api_url({"settings", kCopyNotesKey}), std::nullopt,
                             std::nullopt};
  if (notes.is_null())
    request.method = tm_client::Method::Delete;
  else
    request.json_body = tm_models::to_json_text(notes);
  if (auto r = raw.send_checked(request); !r) return display(r.error());
  return {};
}

}  // namespace tm_sync
