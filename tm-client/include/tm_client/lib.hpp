// The client of the server's REST API. One client, two constructors: the
// full form (protocol, host, port, name, optional API key) that tm-sync uses,
// and the loopback form (port and name: http://127.0.0.1, no key) that
// tm-notify uses. Both hold the client's single-instance lock for their
// whole life, send every request with a status check (a reply of 400-599 is
// an error; its body is never read as data) and read replies strictly.
//
// Thread safety: every call is const and may run from several threads at
// once; each concurrent caller gets its own kept connection from a pool.
// Calls block the calling thread until the reply is read (at most the
// client's request time-out, 120 s by default, or the request's own).
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tm_client/base_url.hpp"
#include "tm_client/error.hpp"
#include "tm_client/event_texts.hpp"
#include "tm_client/http_error.hpp"
#include "tm_client/single_instance.hpp"
#include "tm_client/timeouts.hpp"
#include "tm_models/bucket.hpp"
#include "tm_models/event.hpp"
#include "tm_models/info.hpp"
#include "tm_models/json.hpp"
#include "tm_models/time.hpp"
#include "tm_models/timeinterval.hpp"

namespace tm_client {

class CurlPool;

// The request body of TmClient::query, compact JSON. Pure.
std::string query_body(std::string_view query, const std::vector<tm_models::TimeInterval>& periods);

template <class T>
using HttpResult = std::expected<T, HttpError>;

// query()'s reading of a reply body from `url`: the top-level JSON array,
// one value per period; anything else is the decode kind. Pure.
HttpResult<std::vector<tm_models::Json>> read_query_reply(std::string_view url, std::string_view body);

enum class Method { Get, Post, Delete };

// One request for send_checked().
struct Request {
  Method method = Method::Get;
  std::string url;                       // whole URL: api_url() and the query
  std::optional<std::string> json_body;  // sent with Content-Type application/json
  // Replaces the client's whole-request time-out (ClientTimeouts::request).
  std::optional<std::chrono::milliseconds> timeout;
};

// A reply whose status was below 400.
struct Response {
  int status = 0;
  std::string reason;  // the phrase as the reply wrote it
  std::string body;
  // Set when the head arrived but the body could not be read whole (the
  // connection broke or the time-out struck); `body` is then partial.
  std::optional<HttpError> body_error;
};

class TmClient {
 public:
  // The full form. In this order, the first failure ending the call: the
  // protocol must be "http" or "https" ("Unsupported protocol \"ftp\",
  // expected \"http\" or \"https\""); "{protocol}://{host}:{port}" must parse
  // (BaseUrl::parse's messages, e.g. "empty host"); a key must make a valid
  // header value ("failed to parse header value": no control bytes but tab);
  // the HTTP client is built (HttpError of the builder kind); the lock
  // "{name}-at-{host}-on-{port}" is taken (SingleInstanceError, e.g.
  // "Another instance is already running"). Nothing before the last step
  // touches the lock folder. The key goes into every request's Authorization
  // header as "Bearer {key}" and never into a text, error or log line.
  // `timeouts`: how long its calls wait.
  static std::expected<TmClient, Error> create(std::string_view protocol, std::string_view host,
                                               std::uint16_t port, std::string_view name,
                                               std::optional<std::string> api_key,
                                               const ClientTimeouts& timeouts = {});
  // The full form without the single-instance lock, for a caller that only
  // reads and so may run beside the instance that holds it; the same steps
  // and errors but the last, and the lock folder is never touched.
  static std::expected<TmClient, Error> create_unlocked(std::string_view protocol, std::string_view host,
                                                        std::uint16_t port, std::string_view name,
                                                        std::optional<std::string> api_key,
                                                        const ClientTimeouts& timeouts = {});
  // The loopback form: http://127.0.0.1:{port}, no key; same steps and errors.
  static std::expected<TmClient, Error> create_loopback(std::uint16_t port, std::string_view name,
                                                        const ClientTimeouts& timeouts = {});
  // The loopback form with the local server's API key (none: no header).
  static std::expected<TmClient, Error> create_loopback_with_key(std::uint16_t port, std::string_view name,
                                                                 std::optional<std::string> api_key,
                                                                 const ClientTimeouts& timeouts = {});

  TmClient(TmClient&&) noexcept;
  TmClient& operator=(TmClient&&) noexcept;
  ~TmClient();  // closes the connections and releases the lock

  const BaseUrl& baseurl() const { return baseurl_; }
  const std::string& name() const { return name_; }
  // This machine's host name (invalid UTF-8 replaced by U+FFFD).
  const std::string& hostname() const { return hostname_; }
  // "TmClient(baseurl=Url { scheme: \"http\", … })"
  std::string debug_string() const;

  // The base URL, then "api", "0" and each segment as exactly one
  // percent-encoded path segment (tab, LF and CR dropped; "." and ".." as
  // "%2E" and "%2E%2E"; an empty segment gives a trailing "/").
  std::string api_url(const std::vector<std::string_view>& segments) const;

  // Sends the request and reads the reply. A failure to send comes back as
  // is (kind Request, with the cause as source: time-outs and connection
  // failures marked); a status of 400-599 becomes the status kind with the
  // request URL, its body dropped; any other status is returned. Never
  // retries.
  HttpResult<Response> send_checked(const Request& request) const;

  // The REST operations. Each sends one request and fails with the HttpError
  // of send_checked(), or of the decode kind when a reply body is unreadable
  // or not exactly the expected JSON (only whitespace may follow it). Bucket
  // ids travel as one path segment, "." and ".." among them (their dots
  // escaped, so they reach the server unchanged). Bounds travel as RFC 3339 with "+00:00", form-encoded.

  // GET /api/0/info. The full form reads all five members ("profile" may be
  // missing: "default"); the loopback form reads hostname, version, testing
  // and device_id and leaves `profile` empty.
  HttpResult<tm_models::Info> get_info() const;
  // GET /api/0/buckets/
  HttpResult<std::map<std::string, tm_models::Bucket>> get_buckets() const;
  // GET /api/0/buckets/{id}
  HttpResult<tm_models::Bucket> get_bucket(std::string_view bucket_id) const;
  // POST /api/0/buckets/{bucket.id} with the bucket; 304 (exists) is success.
  HttpResult<void> create_bucket(const tm_models::Bucket& bucket) const;
  // The same for a bucket of this id and type, with this client's name and
  // host name, empty data and nothing else.
  HttpResult<void> create_bucket(std::string_view bucket_id, std::string_view type) const;
  // GET /api/0/buckets/{id}/events?start=…&end=…&limit=… (only those given).
  HttpResult<std::vector<tm_models::Event>> get_events(std::string_view bucket_id,
                                                       std::optional<tm_models::Instant> start,
                                                       std::optional<tm_models::Instant> end,
                                                       std::optional<std::uint64_t> limit) const;
  // The same request, the events read without building their data values
  // (read_event_texts); the same errors.
  HttpResult<EventTexts> get_events_text(std::string_view bucket_id, std::optional<tm_models::Instant> start,
                                         std::optional<tm_models::Instant> end,
                                         std::optional<std::uint64_t> limit) const;
  // GET /api/0/buckets/{id}/events/{event_id}: the stored event, unclipped.
  HttpResult<tm_models::Event> get_event(std::string_view bucket_id, std::int64_t event_id) const;
  // POST /api/0/buckets/{id}/events with the list; the reply is not read.
  HttpResult<void> insert_events(std::string_view bucket_id, const std::vector<tm_models::Event>& events) const;
  // POST /api/0/buckets/{id}/heartbeat?pulsetime=… (plain digits: 120, 0.25,
  // 1 and 21 zeros; not checked here, the server refuses a negative one).
  HttpResult<void> heartbeat(std::string_view bucket_id, const tm_models::Event& event, double pulsetime) const;
  // DELETE /api/0/buckets/{id}/events/{event_id}
  HttpResult<void> delete_event(std::string_view bucket_id, std::int64_t event_id) const;
  // GET /api/0/buckets/{id}/events/count?start=…&end=…: a JSON integer in
  // the signed 64-bit range (5.0 is a decode error).
  HttpResult<std::int64_t> get_event_count(std::string_view bucket_id, std::optional<tm_models::Instant> start,
                                           std::optional<tm_models::Instant> end) const;

  // GET /api/0/settings/{key}, the key as one path segment: the stored JSON
  // value, or null for a key the server does not hold. Any JSON body is a
  // value; an error status is the status kind like everywhere.
  HttpResult<tm_models::Json> get_setting(std::string_view key) const;

  // POST /api/0/query with {"query":[lines],"timeperiods":[periods]}: the
  // text cut at every LF (nothing else), the periods as "start/end" in
  // RFC 3339 with "+00:00". The reply's top-level JSON array, one value per
  // period (only whitespace may surround it); anything else is a decode
  // error, an error status the status kind. The server's result cache is
  // never asked for.
  HttpResult<std::vector<tm_models::Json>> query(std::string_view query,
                                                 const std::vector<tm_models::TimeInterval>& periods) const;
  // The same request; the reply's body as it came, unread. The errors of
  // query() before reading: a body cut short is the decode kind.
  HttpResult<std::string> query_reply(std::string_view query,
                                      const std::vector<tm_models::TimeInterval>& periods) const;
  // The same with the request body made already (by query_body()), for a
  // caller that asks the same question again and keeps it.
  HttpResult<std::string> query_reply(std::string body) const;

  // Waits until GET /api/0/info answers with server information, for at
  // most the start limit (ClientTimeouts; by default 10 s): attempts with a
  // time-out of max(delay, shortest attempt: 500 ms), pauses of delay
  // (first 100 ms) doubling after each, the last attempt and pause cut at
  // the limit. Connection failures, time-outs and unreadable bodies are
  // retried; a 400-599 reply ends the wait with its HttpError, a body that
  // is not server information with the JSON reader's message, and the
  // limit with "Server at {url} not responding after {limit in whole
  // seconds} seconds of retrying".
  std::expected<void, Error> wait_for_start() const;

 private:
  TmClient(BaseUrl url, std::string name, std::string hostname, bool loopback_form, const ClientTimeouts& timeouts,
           std::shared_ptr<CurlPool> pool, std::optional<SingleInstance> lock);
  static std::expected<TmClient, Error> create_form(std::string_view protocol, std::string_view host,
                                                    std::uint16_t port, std::string_view name,
                                                    std::optional<std::string> api_key, bool loopback_form,
                                                    const ClientTimeouts& timeouts, bool take_lock = true);
  HttpResult<std::string> bucket_url(std::string_view bucket_id, std::vector<std::string_view> rest) const;
  // The events URL with the bounds and limit given.
  HttpResult<std::string> events_url(std::string_view bucket_id, std::optional<tm_models::Instant> start,
                                     std::optional<tm_models::Instant> end, std::optional<std::uint64_t> limit) const;
  HttpResult<void> post_json(std::string url, std::string body) const;

  BaseUrl baseurl_;
  std::string name_;
  std::string hostname_;
  bool loopback_form_ = false;
  ClientTimeouts timeouts_;
  std::shared_ptr<CurlPool> pool_;
  std::optional<SingleInstance> lock_;
};

}  // namespace tm_client
