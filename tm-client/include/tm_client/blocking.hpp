// The client for plain sequential code. Every call runs the operation of the
// wrapped TmClient to completion on the calling thread and returns its
// result unchanged (see lib.hpp for each operation's request and errors);
// nothing runs between calls. Calls are const and thread-safe like the
// wrapped client's. Destroying it releases the single-instance lock.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tm_client/lib.hpp"

namespace tm_client::blocking {

class TmClient {
 public:
  // The full form over "http"; errors and `timeouts` as
  // tm_client::TmClient::create.
  static std::expected<TmClient, Error> create(std::string_view host, std::uint16_t port, std::string_view name,
                                               std::optional<std::string> api_key,
                                               const ClientTimeouts& timeouts = {});
  static std::expected<TmClient, Error> create_with_protocol(std::string_view protocol, std::string_view host,
                                                             std::uint16_t port, std::string_view name,
                                                             std::optional<std::string> api_key,
                                                             const ClientTimeouts& timeouts = {});
  // The full form over "http" without the single-instance lock
  // (tm_client::TmClient::create_unlocked).
  static std::expected<TmClient, Error> create_unlocked(std::string_view host, std::uint16_t port,
                                                        std::string_view name, std::optional<std::string> api_key,
                                                        const ClientTimeouts& timeouts = {});
  // The loopback form (http://127.0.0.1:{port}, no key).
  static std::expected<TmClient, Error> create_loopback(std::uint16_t port, std::string_view name,
                                                        const ClientTimeouts& timeouts = {});
  // The loopback form with the local server's API key (none: no header).
  static std::expected<TmClient, Error> create_loopback_with_key(std::uint16_t port, std::string_view name,
                                                                 std::optional<std::string> api_key,
                                                                 const ClientTimeouts& timeouts = {});

  // Copies of the wrapped client's, taken once at construction.
  const BaseUrl& baseurl() const { return baseurl_; }
  const std::string& name() const { return name_; }
  const std::string& hostname() const { return hostname_; }
  // The wrapped client's: "TmClient(baseurl=…)".
  std::string debug_string() const { return client_.debug_string(); }
  // The wrapped client, for calls built on send_checked().
  const tm_client::TmClient& client() const { return client_; }

  HttpResult<tm_models::Info> get_info() const { return client_.get_info(); }
  HttpResult<std::map<std::string, tm_models::Bucket>> get_buckets() const { return client_.get_buckets(); }
  HttpResult<tm_models::Bucket> get_bucket(std::string_view bucket_id) const { return client_.get_bucket(bucket_id); }
  HttpResult<void> create_bucket(const tm_models::Bucket& bucket) const { return client_.create_bucket(bucket); }
  HttpResult<void> create_bucket(std::string_view bucket_id, std::string_view type) const {
    return client_.create_bucket(bucket_id, type);
  }
  HttpResult<std::vector<tm_models::Event>> get_events(std::string_view bucket_id,
                                                       std::optional<tm_models::Instant> start,
                                                       std::optional<tm_models::Instant> end,
                                                       std::optional<std::uint64_t> limit) const {
    return client_.get_events(bucket_id, start, end, limit);
  }
  HttpResult<EventTexts> get_events_text(std::string_view bucket_id, std::optional<tm_models::Instant> start,
                                         std::optional<tm_models::Instant> end,
                                         std::optional<std::uint64_t> limit) const {
    return client_.get_events_text(bucket_id, start, end, limit);
  }
  HttpResult<tm_models::Event> get_event(std::string_view bucket_id, std::int64_t event_id) const {
    return client_.get_event(bucket_id, event_id);
  }
  HttpResult<void> insert_events(std::string_view bucket_id, const std::vector<tm_models::Event>& events) const {
    return client_.insert_events(bucket_id, events);
  }
  HttpResult<void> heartbeat(std::string_view bucket_id, const tm_models::Event& event, double pulsetime) const {
    return client_.heartbeat(bucket_id, event, pulsetime);
  }
  HttpResult<void> delete_event(std::string_view bucket_id, std::int64_t event_id) const {
    return client_.delete_event(bucket_id, event_id);
  }
  HttpResult<std::int64_t> get_event_count(std::string_view bucket_id, std::optional<tm_models::Instant> start,
                                           std::optional<tm_models::Instant> end) const {
    return client_.get_event_count(bucket_id, start, end);
  }
  HttpResult<tm_models::Json> get_setting(std::string_view key) const { return client_.get_setting(key); }
  HttpResult<std::vector<tm_models::Json>> query(std::string_view query,
                                                 const std::vector<tm_models::TimeInterval>& periods) const {
    return client_.query(query, periods);
  }
  HttpResult<std::string> query_reply(std::string_view query,
                                      const std::vector<tm_models::TimeInterval>& periods) const {
    return client_.query_reply(query, periods);
  }
  HttpResult<std::string> query_reply(std::string body) const { return client_.query_reply(std::move(body)); }
  std::expected<void, Error> wait_for_start() const { return client_.wait_for_start(); }

 private:
  explicit TmClient(tm_client::TmClient client);
  static std::expected<TmClient, Error> wrap(std::expected<tm_client::TmClient, Error> made);

  tm_client::TmClient client_;
  BaseUrl baseurl_;
  std::string name_;
  std::string hostname_;
};

}  // namespace tm_client::blocking
