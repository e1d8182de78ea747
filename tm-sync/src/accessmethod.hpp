// The stores the sync engine copies between, behind one interface: a
// datastore file (the own staging database, or a peer's read-only one) and
// the local server through the blocking client. Implementations hold no
// state but the borrowed handle; calls block until the store has answered
// (over a datastore, after its commit). One object is not for concurrent
// use; the repair of edited events reads its source and its destination
// (two objects over two stores) from two threads at once.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tm_client/blocking.hpp"
#include "tm_client/event_texts.hpp"
#include "tm_datastore/datastore.hpp"
#include "tm_datastore/error.hpp"
#include "tm_models/bucket.hpp"
#include "tm_models/event.hpp"
#include "tm_models/json_fwd.hpp"
#include "tm_models/time.hpp"

namespace tm_sync {

using tm_datastore::DatastoreError;
using BucketMap = std::map<std::string, tm_models::Bucket>;

template <class T>
using TextResult = std::expected<T, std::string>;

// One event of a window as the repair of edited events compares it: id,
// start, length and the data object's JSON text.
using WindowEvent = tm_client::EventTexts::Item;

// The events of a window, their data texts viewing `storage`.
struct EventWindow {
  std::vector<WindowEvent> events;
  std::shared_ptr<const void> storage;
};

class AccessMethod {
 public:
  virtual ~AccessMethod() = default;

  // "Datastore()" or "TmClient(baseurl=…)".
  virtual std::string debug_text() const = 0;
  virtual TextResult<BucketMap> get_buckets() const = 0;
  // NoSuchBucket (with the id) when the store has no such bucket.
  virtual std::expected<tm_models::Bucket, DatastoreError> get_bucket(const std::string& bucket_id) const = 0;
  // A bucket that exists already: BucketAlreadyExists over a datastore,
  // success over the client.
  virtual std::expected<void, DatastoreError> create_bucket(const tm_models::Bucket& bucket) const = 0;
  // Events ending at or after `start` and starting at or before `end`,
  // newest first (start descending, end ascending, id ascending), each
  // clipped to the window.
  virtual TextResult<std::vector<tm_models::Event>> get_events(const std::string& bucket_id,
                                                               std::optional<tm_models::Instant> start,
                                                               std::optional<tm_models::Instant> end,
                                                               std::optional<std::uint64_t> limit) const = 0;
  // The same selection and order, every event whole as stored.
  virtual TextResult<std::vector<tm_models::Event>> get_events_unclipped(const std::string& bucket_id,
                                                                         std::optional<tm_models::Instant> start,
                                                                         std::optional<tm_models::Instant> end,
                                                                         std::optional<std::uint64_t> limit) const = 0;
  // The get_events selection and order for [start, end] without building
  // data values: each event clipped to the window, or whole where the read
  // had to take whole events (clipping it again to the window gives the
  // same extent).
  virtual TextResult<EventWindow> get_event_window(const std::string& bucket_id, tm_models::Instant start,
                                                   tm_models::Instant end) const = 0;
  // The stored event of this id, whole.
  virtual TextResult<tm_models::Event> get_event(const std::string& bucket_id, std::int64_t event_id) const = 0;
  virtual TextResult<void> insert_events(const std::string& bucket_id, std::vector<tm_models::Event> events) const = 0;
  // Every event of the bucket.
  virtual TextResult<std::int64_t> get_event_count(const std::string& bucket_id) const = 0;
  virtual TextResult<void> heartbeat(const std::string& bucket_id, tm_models::Event event, double pulsetime) const = 0;
  // Over the client one request per id, stopping at the first failure (the
  // ids before it stay deleted).
  virtual TextResult<void> delete_events(const std::string& bucket_id, std::vector<std::int64_t> event_ids) const = 0;
  // Why a bucket of this id cannot be read or written through this store
  // without its id changing on the way; none when it can.
  virtual std::optional<std::string> id_refusal(const std::string& bucket_id) const {
    (void)bucket_id;
    return std::nullopt;
  }
  // The store's record of unfinished copies into it (copy_notes.hpp): a
  // JSON value, null when the store holds none.
  virtual TextResult<tm_models::Json> get_copy_notes() const = 0;
  // Replaces that record; null removes it.
  virtual TextResult<void> set_copy_notes(const tm_models::Json& notes) const = 0;
};

// Over a datastore handle; every write is followed by a forced commit, and a
// failed write by none. get_event_window keeps each data text as stored
// unless the window held rows the read skipped (then it reads whole events,
// so a damaged peer file fails as a whole read does). Errors other than get_bucket's and create_bucket's
// are the datastore error's diagnostic text.
class DatastoreAccess final : public AccessMethod {
 public:
  explicit DatastoreAccess(const tm_datastore::Datastore& ds) : ds_(ds) {}

  std::string debug_text() const override { return "Datastore()"; }
  TextResult<BucketMap> get_buckets() const override;
  std::expected<tm_models::Bucket, DatastoreError> get_bucket(const std::string& bucket_id) const override;
  std::expected<void, DatastoreError> create_bucket(const tm_models::Bucket& bucket) const override;
  TextResult<std::vector<tm_models::Event>> get_events(const std::string& bucket_id,
                                                       std::optional<tm_models::Instant> start,
                                                       std::optional<tm_models::Instant> end,
                                                       std::optional<std::uint64_t> limit) const override;
  TextResult<std::vector<tm_models::Event>> get_events_unclipped(const std::string& bucket_id,
                                                                 std::optional<tm_models::Instant> start,
                                                                 std::optional<tm_models::Instant> end,
                                                                 std::optional<std::uint64_t> limit) const override;
  TextResult<EventWindow> get_event_window(const std::string& bucket_id, tm_models::Instant start,
                                           tm_models::Instant end) const override;
  TextResult<tm_models::Event> get_event(const std::string& bucket_id, std::int64_t event_id) const override;
  TextResult<void> insert_events(const std::string& bucket_id, std::vector<tm_models::Event> events) const override;
  TextResult<std::int64_t> get_event_count(const std::string& bucket_id) const override;
  TextResult<void> heartbeat(const std::string& bucket_id, tm_models::Event event, double pulsetime) const override;
  TextResult<void> delete_events(const std::string& bucket_id, std::vector<std::int64_t> event_ids) const override;
  // A key_value row of the file.
  TextResult<tm_models::Json> get_copy_notes() const override;
  TextResult<void> set_copy_notes(const tm_models::Json& notes) const override;

 private:
  const tm_datastore::Datastore& ds_;
};

// Over the local server through the blocking client. Errors are the
// HttpError's display text, except heartbeat's (its debug text); get_bucket
// logs a 404 at debug (a bucket about to be created), every other failure
// at warn (target tm_sync::accessmethod), and turns a 404 into NoSuchBucket, anything else into InternalError "Unexpected error
// fetching bucket {}: {}"; create_bucket's failure is InternalError with the
// display text. get_events_unclipped re-reads each event the server cut at a
// bound with get_event.
class ClientAccess final : public AccessMethod {
 public:
  explicit ClientAccess(const tm_client::blocking::TmClient& client) : client_(client) {}

  std::string debug_text() const override;
  TextResult<BucketMap> get_buckets() const override;
  std::expected<tm_models::Bucket, DatastoreError> get_bucket(const std::string& bucket_id) const override;
  std::expected<void, DatastoreError> create_bucket(const tm_models::Bucket& bucket) const override;
  TextResult<std::vector<tm_models::Event>> get_events(const std::string& bucket_id,
                                                       std::optional<tm_models::Instant> start,
                                                       std::optional<tm_models::Instant> end,
                                                       std::optional<std::uint64_t> limit) const override;
  TextResult<std::vector<tm_models::Event>> get_events_unclipped(const std::string& bucket_id,
                                                                 std::optional<tm_models::Instant> start,
                                                                 std::optional<tm_models::Instant> end,
                                                                 std::optional<std::uint64_t> limit) const override;
  TextResult<EventWindow> get_event_window(const std::string& bucket_id, tm_models::Instant start,
                                           tm_models::Instant end) const override;
  TextResult<tm_models::Event> get_event(const std::string& bucket_id, std::int64_t event_id) const override;
  TextResult<void> insert_events(const std::string& bucket_id, std::vector<tm_models::Event> events) const override;
  TextResult<std::int64_t> get_event_count(const std::string& bucket_id) const override;
  TextResult<void> heartbeat(const std::string& bucket_id, tm_models::Event event, double pulsetime) const override;
  TextResult<void> delete_events(const std::string& bucket_id, std::vector<std::int64_t> event_ids) const override;
  // Tab, line feed and carriage return are dropped from a request path, so
  // an id holding one would name another bucket.
  std::optional<std::string> id_refusal(const std::string& bucket_id) const override;
  // A setting of the server.
  TextResult<tm_models::Json> get_copy_notes() const override;
  TextResult<void> set_copy_notes(const tm_models::Json& notes) const override;

 private:
  const tm_client::blocking::TmClient& client_;
};

// A window of whole events (the data written compactly), in their order.
EventWindow window_of_events(const std::vector<tm_models::Event>& events);

// The own staging database: read-write, created when missing, no legacy
// import. Open errors show on the first request.
tm_datastore::Datastore new_without_import(std::string path);

}  // namespace tm_sync
