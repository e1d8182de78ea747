// The REST operations: one request each, replies read strictly.
#include "codecs.hpp"
#include "encoding.hpp"
#include "tm_client/lib.hpp"
#include "tm_models/json.hpp"
#include "tm_models/number_text.hpp"

namespace tm_client {
namespace {

// The one text serves as the source's message and, quoted, as its debug form.
HttpError decode_error(const std::string& url, const tm_models::JsonError& e) {
  const std::string text = e.to_string();
  return HttpError(HttpErrorKind::Decode, url, ErrorSource{text, "JsonError(" + tm_models::debug_quoted(text) + ")"});
}

// The body of a reply as a record; a body that broke off is a decode error.
template <class T, class Reader>
HttpResult<T> decode(const std::string& url, HttpResult<Response> reply, Reader read) {
  // A failed exchange or an error status passes through unchanged, so its kind and server message
  // survive.
  if (!reply) return std::unexpected(std::move(reply.error()));
  // Tested before parsing because a cut body can still be valid: a count of 1234 that broke off
  // after "12" would read as 12.
  if (reply->body_error) {
    return std::unexpected(HttpError(HttpErrorKind::Decode, url, reply->body_error->source()));
  }
  auto v = read(reply->body);
  if (!v) return std::unexpected(decode_error(url, v.error()));
  return std::move(*v);
}

// Looks at neither the body nor body_error: once a reply head with a good status has arrived, the
// write counts as done even if the rest broke off.
HttpResult<void> status_only(HttpResult<Response> reply) {
  if (!reply) return std::unexpected(std::move(reply.error()));
  return {};
}

std::string event_id_text(std::int64_t id) {
  std::string s;
  tm_models::append_i64(s, id);
  return s;
}

}  // namespace

// The views in `rest` are read before this returns, so a caller's local string is enough to back
// them. The id goes in as one segment, and a slash inside it does not split the path.
HttpResult<std::string> TmClient::bucket_url(std::string_view bucket_id, std::vector<std::string_view> rest) const {
  std::vector<std::string_view> segments{"buckets", bucket_id};
  segments.insert(segments.end(), rest.begin(), rest.end());
  return api_url(segments);
}

// Shared by the writes that send a body; they learn success or failure and nothing of the reply's
// content.
HttpResult<void> TmClient::post_json(std::string url, std::string body) const {
  return status_only(send_checked(Request{Method::Post, std::move(url), std::move(body), std::nullopt}));
}

HttpResult<tm_models::Info> TmClient::get_info() const {
  const std::string url = api_url({"info"});
  // A loopback-form client expects no profile in the reply, so the reader is told which shape to
  // accept.
  const bool with_profile = !loopback_form_;
  return decode<tm_models::Info>(url, send_checked(Request{Method::Get, url, std::nullopt, std::nullopt}),
                                 [&](std::string_view b) { return read_info(b, with_profile); });
}

HttpResult<std::map<std::string, tm_models::Bucket>> TmClient::get_buckets() const {
  // The empty last segment produces the closing slash of "api/0/buckets/".
  const std::string url = api_url({"buckets", ""});
  return decode<std::map<std::string, tm_models::Bucket>>(
      url, send_checked(Request{Method::Get, url, std::nullopt, std::nullopt}), read_bucket_map);
}

// Returns whatever JSON value the reply holds, be it an object, a number or null; the caller
// checks its type.
HttpResult<tm_models::Json> TmClient::get_setting(std::string_view key) const {
  const std::string url = api_url({"settings", key});
  return decode<tm_models::Json>(url, send_checked(Request{Method::Get, url, std::nullopt, std::nullopt}),
                                 [](std::string_view b) { return tm_models::parse_json(b); });
}

HttpResult<tm_models::Bucket> TmClient::get_bucket(std::string_view bucket_id) const {
  auto url = bucket_url(bucket_id, {});
  if (!url) return std::unexpected(std::move(url.error()));
  // The address is copied into the request, not moved, because decode() needs it afterwards to
  // name it in an error.
  return decode<tm_models::Bucket>(*url, send_checked(Request{Method::Get, *url, std::nullopt, std::nullopt}),
                                   read_bucket);
}

// The record's own id also picks the address, so the path and the bucket sent come from the same
// object.
HttpResult<void> TmClient::create_bucket(const tm_models::Bucket& bucket) const {
  auto url = bucket_url(bucket.id, {});
  if (!url) return std::unexpected(std::move(url.error()));
  return post_json(std::move(*url), write_bucket(bucket));
}

// Fills in this client's name and host name as the bucket's origin; the fields not set here keep
// the defaults of Bucket.
HttpResult<void> TmClient::create_bucket(std::string_view bucket_id, std::string_view type) const {
  tm_models::Bucket b;
  b.id = std::string(bucket_id);
  b._type = std::string(type);
  b.client = name_;
  b.hostname = hostname_;
  return create_bucket(b);
}

// A bound that is not given stays out of the query. A start of midnight on 1 January 2024 with a
// limit of 10 ends the address in "?start=2024-01-01T00%3A00%3A00%2B00%3A00&limit=10"; the '+' of
// the offset has to be escaped because a bare one means a space in a form-encoded query.
HttpResult<std::string> TmClient::events_url(std::string_view bucket_id, std::optional<tm_models::Instant> start,
                                             std::optional<tm_models::Instant> end,
                                             std::optional<std::uint64_t> limit) const {
  auto url = bucket_url(bucket_id, {"events"});
  if (!url) return url;
  bool first = true;
  if (start) append_query_pair(*url, first, "start", bound_text(*start));
  if (end) append_query_pair(*url, first, "end", bound_text(*end));
  if (limit) append_query_pair(*url, first, "limit", std::to_string(*limit));
  return url;
}

HttpResult<std::vector<tm_models::Event>> TmClient::get_events(std::string_view bucket_id,
                                                               std::optional<tm_models::Instant> start,
                                                               std::optional<tm_models::Instant> end,
                                                               std::optional<std::uint64_t> limit) const {
  auto url = events_url(bucket_id, start, end, limit);
  if (!url) return std::unexpected(std::move(url.error()));
  return decode<std::vector<tm_models::Event>>(
      *url, send_checked(Request{Method::Get, *url, std::nullopt, std::nullopt}), read_events);
}

// Makes the same checks in the same order as decode(), but written out, so that the body can be
// moved into read_event_texts() and become the buffer behind the views without a copy.
HttpResult<EventTexts> TmClient::get_events_text(std::string_view bucket_id, std::optional<tm_models::Instant> start,
                                                 std::optional<tm_models::Instant> end,
                                                 std::optional<std::uint64_t> limit) const {
  auto url = events_url(bucket_id, start, end, limit);
  if (!url) return std::unexpected(std::move(url.error()));
  auto reply = send_checked(Request{Method::Get, *url, std::nullopt, std::nullopt});
  if (!reply) return std::unexpected(std::move(reply.error()));
  if (reply->body_error) return std::unexpected(HttpError(HttpErrorKind::Decode, *url, reply->body_error->source()));
  auto texts = read_event_texts(std::move(reply->body));
  if (!texts) return std::unexpected(decode_error(*url, texts.error()));
  return std::move(*texts);
}

HttpResult<tm_models::Event> TmClient::get_event(std::string_view bucket_id, std::int64_t event_id) const {
  // Kept in a named string because the segment list below only views it.
  const std::string id = event_id_text(event_id);
  auto url = bucket_url(bucket_id, {"events", id});
  if (!url) return std::unexpected(std::move(url.error()));
  return decode<tm_models::Event>(*url, send_checked(Request{Method::Get, *url, std::nullopt, std::nullopt}),
                                  read_event);
}

// The whole list travels in one request, so there is one result for all the events and none for a
// single one.
HttpResult<void> TmClient::insert_events(std::string_view bucket_id,
                                         const std::vector<tm_models::Event>& events) const {
  auto url = bucket_url(bucket_id, {"events"});
  if (!url) return std::unexpected(std::move(url.error()));
  return post_json(std::move(*url), write_event_list(events));
}

// The pulse time goes in the query and the event in the body: 60 seconds gives
// "heartbeat?pulsetime=60".
HttpResult<void> TmClient::heartbeat(std::string_view bucket_id, const tm_models::Event& event,
                                     double pulsetime) const {
  auto url = bucket_url(bucket_id, {"heartbeat"});
  if (!url) return std::unexpected(std::move(url.error()));
  bool first = true;
  append_query_pair(*url, first, "pulsetime", pulsetime_text(pulsetime));
  return post_json(std::move(*url), write_event(event));
}

HttpResult<void> TmClient::delete_event(std::string_view bucket_id, std::int64_t event_id) const {
  const std::string id = event_id_text(event_id);
  auto url = bucket_url(bucket_id, {"events", id});
  if (!url) return std::unexpected(std::move(url.error()));
  // Nothing needs the address after this, so it is moved, unlike in the reads.
  return status_only(send_checked(Request{Method::Delete, std::move(*url), std::nullopt, std::nullopt}));
}

HttpResult<std::int64_t> TmClient::get_event_count(std::string_view bucket_id,
                                                   std::optional<tm_models::Instant> start,
                                                   std::optional<tm_models::Instant> end) const {
  // "count" takes the place that an event id has in get_event().
  auto url = bucket_url(bucket_id, {"events", "count"});
  if (!url) return std::unexpected(std::move(url.error()));
  bool first = true;
  if (start) append_query_pair(*url, first, "start", bound_text(*start));
  if (end) append_query_pair(*url, first, "end", bound_text(*end));
  // The reply is a bare number, which read_count turns into the result.
  return decode<std::int64_t>(*url, send_checked(Request{Method::Get, *url, std::nullopt, std::nullopt}),
                              read_count);
}

}  // namespace tm_client
