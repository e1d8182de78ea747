/*
 * Gives the API one JSON shape for errors and one path for reading JSON bodies. A body that cannot
 * be read or parsed leaves its explanation in a request-local JsonErrorSlot and returns just a
 * status. catcher_reply later takes that text out and joins it to the status's reason phrase, so
 * the slot has to be filled before the catcher runs.
 */
#include "tm_server/endpoints/api_json.hpp"

#include <fmt/format.h>

#include "tm_platform/utf8.hpp"
#include "tm_server/endpoints/http.hpp"
#include "tm_models/json.hpp"

namespace tm_server::endpoints {

// Callable on an rvalue only, as the object is spent on its reply. The message goes through the
// JSON string writer, so quotes or control characters in it cannot break the body.
Response HttpErrorJson::into_response() && {
  std::string body;
  body.reserve(128);
  body += "{\"message\":";
  tm_models::write_json_string(body, message);
  body += '}';
  return Response::sized(status, "application/json", std::move(body));
}

HttpErrorJson HttpErrorJson::from_datastore_error(tm_datastore::DatastoreError error) {
  using Kind = tm_datastore::DatastoreError::Kind;
  switch (error.kind) {
    case Kind::NoSuchBucket:
      return {404, fmt::format("The requested bucket '{}' does not exist", error.text)};
    case Kind::BucketAlreadyExists:
      return {304, fmt::format("Bucket '{}' already exists", error.text)};
    case Kind::NoSuchKey:
      return {404, fmt::format("The requested key(s) '{}' do not exist", error.text)};
    case Kind::NoSuchEvent:
      return {404, fmt::format("The requested event '{}' does not exist in bucket '{}'", error.event_id, error.text)};
    case Kind::InvalidEvent:
      return {400, std::move(error.text)};
    case Kind::MpscError:
      return {500, "Unexpected Mpsc error!"};
    case Kind::InternalError:
    case Kind::CorruptEvent:
    case Kind::Uninitialized:
    case Kind::OldDbVersion:
      // These kinds have no status of their own and share the 500 below, which passes the
      // datastore's text on unchanged.
      break;
  }
  return {500, std::move(error.text)};
}

void JsonErrorSlot::put(std::string text) {
  std::lock_guard lock(mu_);
  text_ = std::move(text);
}

std::optional<std::string> JsonErrorSlot::take() {
  std::lock_guard lock(mu_);
  auto out = std::move(text_);
  // Moving from an optional leaves it engaged with a moved-from string, so without this reset a
  // second take() would return text instead of nullopt.
  text_.reset();
  return out;
}

std::expected<std::string_view, int> api_json_text(Request& req) {
  auto body = req.body("json");
  if (!body) {
    req.local<JsonErrorSlot>().put("i/o error: " + body.error().description);
    return std::unexpected(body.error().too_large ? 413 : 400);
  }
  if (!tm_platform::is_valid_utf8(*body)) {
    req.local<JsonErrorSlot>().put("i/o error: stream did not contain valid UTF-8");
    return std::unexpected(400);
  }
  return *body;
}

int api_json_failed(Request& req, const tm_models::JsonError& error) {
  req.local<JsonErrorSlot>().put("parse error: " + error.to_string());
  // Well-formed JSON of the wrong shape counts as a data error and gives 422; broken syntax gives
  // 400.
  return error.is_data() ? 422 : 400;
}

std::expected<tm_models::Json, int> api_json_value(Request& req) {
  return api_json<tm_models::Json>(req, [](std::string_view text) { return tm_models::parse_json(text); });
}

HttpErrorJson catcher_reply(int status, Request& req) {
  auto text = req.local<JsonErrorSlot>().take();
  std::string message(reason_phrase(status));
  // With no stored text the message is the reason phrase alone, for example "Not Found"; a stored
  // one follows after a colon.
  if (text) {
    message += ": ";
    message += *text;
  }
  return HttpErrorJson{static_cast<std::uint16_t>(status), std::move(message)};
}

}  // namespace tm_server::endpoints
