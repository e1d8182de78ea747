/*
 * Holds the failures of an HTTP exchange and words them in two forms, one for people and one for
 * debugging. A status error carries the code, the reply's reason and, if the body offers one, the
 * server's message; the other kinds carry a URL and a source when they have them. Both forms fall
 * back on the same table of standard reason phrases.
 */
#include "tm_client/http_error.hpp"

#include "tm_models/json.hpp"
#include "tm_platform/http_reason.hpp"

namespace tm_client {

HttpError::HttpError(HttpErrorKind kind, std::optional<std::string> url, std::optional<ErrorSource> source)
    : kind_(kind), url_(std::move(url)), source_(std::move(source)) {}

HttpError HttpError::status_error(int code, std::string reason, std::string url) {
  HttpError e(HttpErrorKind::Status, std::move(url));
  e.status_ = code;
  e.reason_ = std::move(reason);
  return e;
}

// A body that does not parse, or whose "message" is absent, empty or not a string, leaves the
// plain status error.
HttpError HttpError::status_error(int code, std::string reason, std::string url, std::string_view body) {
  HttpError e = status_error(code, std::move(reason), std::move(url));
  // Only a JSON object's message: an HTML error page says no more than the status.
  if (auto v = tm_models::parse_json(body); v && v->is_object()) {
    if (auto m = v->find("message"); m != v->end() && m->is_string()) {
      std::string text = m->get<std::string>();
      if (!text.empty()) e.server_message_ = std::move(text);
    }
  }
  return e;
}

std::string http_error_kind_text(HttpErrorKind kind, int status) {
  switch (kind) {
    case HttpErrorKind::Builder: return "builder error";
    case HttpErrorKind::Request: return "error sending request";
    case HttpErrorKind::Redirect: return "error following redirect";
    case HttpErrorKind::Status:
      // Codes outside 400 to 499 get the server wording, also the 0 that stands in for a missing
      // status.
      return status >= 400 && status <= 499 ? "HTTP status client error" : "HTTP status server error";
    case HttpErrorKind::Body: return "request or response body error";
    case HttpErrorKind::Decode: return "error decoding response body";
    case HttpErrorKind::Upgrade: return "error upgrading connection";
  }
  return "error";
}

std::string_view canonical_reason(int code) {
  // Our client messages have always spelt 203 without the hyphen.
  if (code == 203) return "Non Authoritative Information";
  return tm_platform::http_reason_phrase(code);
}

namespace {
// The reply's own wording wins where it differs from the standard one. An empty reason with 404
// gives "Not Found"; a code with neither gives the placeholder.
std::string phrase_of(int code, std::string_view reply_reason) {
  const std::string_view standard = canonical_reason(code);
  if (!reply_reason.empty() && reply_reason != standard) return std::string(reply_reason);
  if (standard.empty()) return "<unknown status code>";
  return std::string(standard);
}
}  // namespace

std::string status_code_part(int code, std::string_view reply_reason) {
  return std::to_string(code) + " " + phrase_of(code, reply_reason);
}

// A 404 whose body says "no such bucket" reads "HTTP status client error (404 Not Found) for url
// (…): no such bucket". The source is left to debug_string().
std::string HttpError::to_string() const {
  std::string out = http_error_kind_text(kind_, status_.value_or(0));
  if (kind_ == HttpErrorKind::Status) out += " (" + status_code_part(status_.value_or(0), reason_) + ")";
  if (url_) out += " for url (" + *url_ + ")";
  if (server_message_) {
    constexpr std::size_t kMaxMessage = 500;
    std::string_view m = *server_message_;
    const bool cut = m.size() > kMaxMessage;
    if (cut) {
      // m[end] is the first byte cut off, and exists because the text is longer than the limit. If
      // a three-byte character starts at 499, byte 500 is a continuation byte, so `end` steps back
      // to 499 and the character goes whole.
      std::size_t end = kMaxMessage;
      while (end > 0 && (static_cast<unsigned char>(m[end]) & 0xC0) == 0x80) --end;  // whole characters
      m = m.substr(0, end);
    }
    // Escaped after the cut, so an escape is not split, though the result may exceed the limit.
    out += ": " + tm_models::escape_controls(m);
    if (cut) out += "…";
  }
  return out;
}

std::string HttpError::debug_string() const {
  std::string out = "tm_client::HttpError { kind: ";
  switch (kind_) {
    case HttpErrorKind::Builder: out += "Builder"; break;
    case HttpErrorKind::Request: out += "Request"; break;
    case HttpErrorKind::Redirect: out += "Redirect"; break;
    case HttpErrorKind::Status: {
      const int code = status_.value_or(0);
      const std::string_view standard = canonical_reason(code);
      out += "Status(" + std::to_string(code);
      // Unlike the display text, a reason from the reply is shown here even when it equals the
      // standard phrase.
      if (!reason_.empty()) out += ", Some(" + tm_models::debug_quoted(reason_) + ")";
      else if (!standard.empty()) out += ", Some(" + tm_models::debug_quoted(standard) + ")";
      else out += ", None";
      out += ")";
      break;
    }
    case HttpErrorKind::Body: out += "Body"; break;
    case HttpErrorKind::Decode: out += "Decode"; break;
    case HttpErrorKind::Upgrade: out += "Upgrade"; break;
  }
  if (url_) out += ", url: " + tm_models::debug_quoted(*url_);
  // Added without quoting, as it is already in debug form.
  if (source_) out += ", source: " + source_->debug;
  out += " }";
  return out;
}

}  // namespace tm_client
