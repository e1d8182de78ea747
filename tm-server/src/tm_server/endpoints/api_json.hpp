// The REST API's error reply ({"message": …}) and the JSON body guard that
// reads request bodies into records, with the 400/413/422 split.
#pragma once

#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "tm_datastore/error.hpp"
#include "tm_models/json_fwd.hpp"
#include "tm_server/endpoints/http.hpp"

namespace tm_server::endpoints {

// An error reply of the REST API: the status and the compact body
// {"message":<text>} with Content-Type "application/json".
struct HttpErrorJson {
  std::uint16_t status = 500;
  std::string message;

  // Consumes the value into a sized reply. Never fails; thread-safe.
  Response into_response() &&;

  // The fixed mapping: NoSuchBucket, NoSuchKey and NoSuchEvent 404,
  // BucketAlreadyExists 304, InvalidEvent 400, everything else 500. Never fails.
  static HttpErrorJson from_datastore_error(tm_datastore::DatastoreError error);
};

// One per request (request-local state): the body guard's failure text,
// taken once by the catcher that answers the request.
class JsonErrorSlot {
 public:
  // Replaces any earlier text.
  void put(std::string text);
  // The text, leaving the slot empty.
  std::optional<std::string> take();

 private:
  std::mutex mu_;
  std::optional<std::string> text_;
};

// The body guard's first step: the body as UTF-8 text within the "json"
// limit. Failure: the status (413 for an over-long body, 400 for any other
// read failure), with "i/o error: …" stored in the request's JsonErrorSlot.
std::expected<std::string_view, int> api_json_text(Request& req);

// Records a reader's refusal: "parse error: " and the reader's text go into
// the request's JsonErrorSlot; returns 422 for well-formed JSON of the wrong
// shape and 400 for malformed JSON.
int api_json_failed(Request& req, const tm_models::JsonError& error);

// The body guard over a record: reads the text and hands it to `parse`
// (std::expected<T, tm_models::JsonError>(std::string_view)). Failure: the
// status to fail the request with; the handler is not run.
template <class T, class Parse>
std::expected<T, int> api_json(Request& req, Parse&& parse) {
  auto text = api_json_text(req);
  if (!text) return std::unexpected(text.error());
  auto value = parse(*text);
  if (!value) return std::unexpected(api_json_failed(req, value.error()));
  return std::move(*value);
}

// The body guard over any JSON value (as setting a setting reads it).
std::expected<tm_models::Json, int> api_json_value(Request& req);

// The catchers' reply: the reason phrase of `status`, followed by ": " and
// the guard's text when the request's JsonErrorSlot holds one (which it takes).
HttpErrorJson catcher_reply(int status, Request& req);

}  // namespace tm_server::endpoints
