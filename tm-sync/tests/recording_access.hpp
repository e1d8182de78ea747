// An access method that forwards to a real one and notes each call, so tests
// can check which requests a step makes and in which order.
#pragma once

#include <string>
#include <vector>

#include "accessmethod.hpp"

namespace tm_sync::testing {

// An override that takes a note appends it before it forwards, so a request shows up in `calls`
// even when the real access method then fails. The result comes back unchanged. `calls` grows
// without a lock, so use one object from one thread at a time.
class RecordingAccess final : public AccessMethod {
 public:
  // `inner` is kept by reference and must outlive this object; a temporary passed here would leave
  // the reference dangling.
  explicit RecordingAccess(const AccessMethod& inner) : inner_(inner) {}
  // Mutable because the overrides are const yet have to add to it. It is public, so a test can
  // read it whole or clear it between two steps.
  mutable std::vector<std::string> calls;

  // Forwarded without a note, so asking for this text does not disturb the sequence a test
  // compares.
  std::string debug_text() const override { return inner_.debug_text(); }
  TextResult<BucketMap> get_buckets() const override {
    calls.push_back("get_buckets");
    return inner_.get_buckets();
  }
  std::expected<tm_models::Bucket, DatastoreError> get_bucket(const std::string& id) const override {
    calls.push_back("get_bucket " + id);
    return inner_.get_bucket(id);
  }
  std::expected<void, DatastoreError> create_bucket(const tm_models::Bucket& b) const override {
    calls.push_back("create_bucket " + b.id);
    return inner_.create_bucket(b);
  }
  TextResult<std::vector<tm_models::Event>> get_events(const std::string& id, std::optional<tm_models::Instant> s,
                                                       std::optional<tm_models::Instant> e,
                                                       std::optional<std::uint64_t> l) const override {
    calls.push_back("get_events " + id);
    return inner_.get_events(id, s, e, l);
  }
  TextResult<std::vector<tm_models::Event>> get_events_unclipped(const std::string& id,
                                                                 std::optional<tm_models::Instant> s,
                                                                 std::optional<tm_models::Instant> e,
                                                                 std::optional<std::uint64_t> l) const override {
    calls.push_back("get_events_unclipped " + id);
    return inner_.get_events_unclipped(id, s, e, l);
  }
  TextResult<EventWindow> get_event_window(const std::string& id, tm_models::Instant s,
                                           tm_models::Instant e) const override {
    calls.push_back("get_event_window " + id);
    return inner_.get_event_window(id, s, e);
  }
  TextResult<tm_models::Event> get_event(const std::string& id, std::int64_t event_id) const override {
    calls.push_back("get_event " + id);
    return inner_.get_event(id, event_id);
  }
  TextResult<void> insert_events(const std::string& id, std::vector<tm_models::Event> events) const override {
    // The count has to be taken before the next line moves the vector away. Two events for bucket
    // "b" give "insert_events b 2".
    calls.push_back("insert_events " + id + " " + std::to_string(events.size()));
    return inner_.insert_events(id, std::move(events));
  }
  TextResult<std::int64_t> get_event_count(const std::string& id) const override {
    calls.push_back("get_event_count " + id);
    return inner_.get_event_count(id);
  }
  TextResult<void> heartbeat(const std::string& id, tm_models::Event e, double pulsetime) const override {
    // The event and the pulsetime are left out of the note, so two heartbeats to one bucket read
    // the same.
    calls.push_back("heartbeat " + id);
    return inner_.heartbeat(id, std::move(e), pulsetime);
  }
  TextResult<void> delete_events(const std::string& id, std::vector<std::int64_t> ids) const override {
    calls.push_back("delete_events " + id + " " + std::to_string(ids.size()));
    return inner_.delete_events(id, std::move(ids));
  }

  TextResult<tm_models::Json> get_copy_notes() const override {
    calls.push_back("get_copy_notes");
    return inner_.get_copy_notes();
  }
  TextResult<void> set_copy_notes(const tm_models::Json& notes) const override {
    calls.push_back("set_copy_notes");
    return inner_.set_copy_notes(notes);
  }

  // The calls whose text starts with `prefix`, in order.
  std::vector<std::string> only(const std::string& prefix) const {
    // This is a plain prefix test: "get_events" also picks up "get_events_unclipped b", while
    // "get_events " with its trailing space does not. The result is a copy, so later calls do not
    // change it.
    std::vector<std::string> out;
    for (const auto& c : calls)
      if (c.starts_with(prefix)) out.push_back(c);
    return out;
  }

 private:
  const AccessMethod& inner_;
};

}  // namespace tm_sync::testing
