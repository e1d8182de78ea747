#include "tm_datastore/datastore.hpp"

#include "channel.hpp"
#include "tm_platform/log.hpp"

namespace tm_datastore {

using tm_models::Bucket;
using tm_models::Event;

namespace {

constexpr const char* kTarget = "tm_datastore::worker";

DatastoreError invalid_response() { return DatastoreError::internal("Invalid response"); }

// The payload of the expected reply kind, or the error answer unchanged.
template <class R>
Result<R> expect(Result<Response> answer) {
  if (!answer) return std::unexpected(std::move(answer.error()));
  if (auto* r = std::get_if<R>(&answer->value)) return std::move(*r);
  return std::unexpected(invalid_response());
}

Result<void> expect_empty(Result<Response> answer) {
  auto r = expect<Response::Empty>(std::move(answer));
  if (!r) return std::unexpected(std::move(r.error()));
  return {};
}

}  // namespace

Result<Response> Datastore::request(Command command) const {
  Request r(std::move(command));
  if (!sender_->channel->send(r))
    return std::unexpected(DatastoreError::internal("Failed to send request, datastore worker is gone: SendError"));
  auto answer = sender_->channel->wait_reply(r);
  if (!answer)
    return std::unexpected(DatastoreError::internal(
        "Failed to receive response, datastore worker died while handling request: RecvError"));
  return std::move(*answer);
}

Result<Bucket> Datastore::get_bucket(const std::string& bucket_id) const {
  auto r = expect<Response::Bucket>(request(Command::GetBucket{bucket_id}));
  if (!r) return std::unexpected(std::move(r.error()));
  return std::move(r->bucket);
}

Result<BucketMap> Datastore::get_buckets() const {
  auto answer = request(Command::GetBuckets{});
  if (!answer) return std::unexpected(std::move(answer.error()));
  if (auto* m = std::get_if<Response::BucketMap>(&answer->value)) return std::move(m->buckets);
  return std::unexpected(DatastoreError::internal("Invalid response: " + answer->diagnostic()));
}

Result<ExportResult> Datastore::export_json(std::optional<std::string> bucket_id, tm_platform::StagingFile file) const {
  auto r = expect<Response::Export>(request(Command::Export{std::move(bucket_id), std::move(file)}));
  if (!r) return std::unexpected(std::move(r.error()));
  return ExportResult{std::move(r->file), std::move(r->bucket_name)};
}

Result<tm_platform::StagingFile> Datastore::export_csv(const std::string& bucket_id,
                                                       std::optional<tm_models::Instant> start,
                                                       std::optional<tm_models::Instant> end,
                                                       std::optional<std::uint64_t> limit,
                                                       tm_platform::StagingFile file) const {
  auto r = expect<Response::ExportCsv>(request(Command::ExportCsv{bucket_id, start, end, limit, std::move(file)}));
  if (!r) return std::unexpected(std::move(r.error()));
  return std::move(r->file);
}

Result<void> Datastore::create_bucket(const Bucket& bucket) const {
  return expect_empty(request(Command::CreateBucket{bucket}));
}

Result<void> Datastore::delete_bucket(const std::string& bucket_id) const {
  return expect_empty(request(Command::DeleteBucket{bucket_id}));
}

Result<std::vector<Event>> Datastore::insert_events(const std::string& bucket_id, const std::vector<Event>& events) const {
  auto r = expect<Response::EventList>(request(Command::InsertEvents{bucket_id, events}));
  if (!r) return std::unexpected(std::move(r.error()));
  return std::move(r->events);
}

Result<std::vector<std::optional<Event>>> Datastore::preview_privacy_filter(const std::string& bucket_id,
                                                                            const std::vector<Event>& events) const {
  auto r = expect<Response::FilteredEvents>(request(Command::FilterEvents{bucket_id, events}));
  if (!r) return std::unexpected(std::move(r.error()));
  return std::move(r->events);
}

Result<Event> Datastore::heartbeat(const std::string& bucket_id, Event heartbeat, double pulsetime) const {
  auto r = expect<Response::Event>(request(Command::Heartbeat{bucket_id, std::move(heartbeat), pulsetime}));
  if (!r) return std::unexpected(std::move(r.error()));
  return std::move(r->event);
}

Result<Event> Datastore::get_event(const std::string& bucket_id, std::int64_t event_id) const {
  auto r = expect<Response::Event>(request(Command::GetEvent{bucket_id, event_id}));
  if (!r) return std::unexpected(std::move(r.error()));
  return std::move(r->event);
}

Result<std::vector<Event>> Datastore::get_events(const std::string& bucket_id, std::optional<tm_models::Instant> start,
                                                 std::optional<tm_models::Instant> end,
                                                 std::optional<std::uint64_t> limit) const {
  auto r = expect<Response::EventList>(request(Command::GetEvents{bucket_id, start, end, limit, false}));
  if (!r) return std::unexpected(std::move(r.error()));
  return std::move(r->events);
}

Result<std::vector<Event>> Datastore::get_events_unclipped(const std::string& bucket_id,
                                                           std::optional<tm_models::Instant> start,
                                                           std::optional<tm_models::Instant> end,
                                                           std::optional<std::uint64_t> limit) const {
  auto r = expect<Response::EventList>(request(Command::GetEvents{bucket_id, start, end, limit, true}));
  if (!r) return std::unexpected(std::move(r.error()));
  return std::move(r->events);
}

Result<std::int64_t> Datastore::get_event_count(const std::string& bucket_id, std::optional<tm_models::Instant> start,
                                                std::optional<tm_models::Instant> end) const {
  auto r = expect<Response::Count>(request(Command::GetEventCount{bucket_id, start, end}));
  if (!r) return std::unexpected(std::move(r.error()));
  return r->count;
}

Result<void> Datastore::delete_events_by_id(const std::string& bucket_id, std::vector<std::int64_t> event_ids) const {
  return expect_empty(request(Command::DeleteEventsById{bucket_id, std::move(event_ids)}));
}

Result<void> Datastore::force_commit() const { return expect_empty(request(Command::ForceCommit{})); }

Result<std::map<std::string, std::string>> Datastore::get_key_values(const std::string& pattern) const {
  auto r = expect<Response::KeyValues>(request(Command::GetKeyValues{pattern}));
  if (!r) return std::unexpected(std::move(r.error()));
  return std::move(r->values);
}

Result<std::string> Datastore::get_key_value(const std::string& key) const {
  auto r = expect<Response::KeyValue>(request(Command::GetKeyValue{key}));
  if (!r) return std::unexpected(std::move(r.error()));
  return std::move(r->value);
}

Result<void> Datastore::set_key_value(const std::string& key, const std::string& value) const {
  return expect_empty(request(Command::SetKeyValue{key, value}));
}

Result<void> Datastore::delete_key_value(const std::string& key) const {
  return expect_empty(request(Command::DeleteKeyValue{key}));
}

Result<void> Datastore::reload_privacy_filters() const { return expect_empty(request(Command::ReloadPrivacyFilters{})); }

void Datastore::close() const {
  TM_INFO(kTarget, "Sending close request to database");
  if (auto r = expect_empty(request(Command::Close{})); !r)
    TM_WARN(kTarget, "Error closing database: {}", r.error().diagnostic());
}

}  // namespace tm_datastore
