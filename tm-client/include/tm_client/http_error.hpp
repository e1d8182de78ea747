// The error of every request the client sends.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tm_client {

enum class HttpErrorKind { Builder, Request, Redirect, Status, Body, Decode, Upgrade };

// What went wrong below the HTTP layer: a transport failure, a time-out or a
// JSON read error. Texts never hold a request header.
struct ErrorSource {
  std::string text;        // display form
  std::string debug;       // debug form
  bool timeout = false;    // a time-out of the client or the OS
  bool connect = false;    // failed while establishing the connection
};

// A value type; copies are cheap enough (errors are rare). Thread-compatible.
class HttpError {
 public:
  HttpError(HttpErrorKind kind, std::optional<std::string> url, std::optional<ErrorSource> source = {});
  // The status kind: `code` with the reply's own reason phrase (empty when the
  // reply had none).
  static HttpError status_error(int code, std::string reason, std::string url);
  // The same with the reply's body: a JSON object's string "message" (the
  // server's reason for refusing) is kept for the text.
  static HttpError status_error(int code, std::string reason, std::string url, std::string_view body);

  HttpErrorKind kind() const { return kind_; }
  // The status code, for the status kind only.
  std::optional<int> status() const { return status_; }
  const std::optional<std::string>& url() const { return url_; }
  const std::optional<ErrorSource>& source() const { return source_; }
  // The server's message of a refused request, when its reply had one.
  const std::optional<std::string>& server_message() const { return server_message_; }
  bool is_timeout() const { return source_ && source_->timeout; }
  bool is_connect() const { return source_ && source_->connect; }

  // "error sending request for url (http://…)", "HTTP status client error
  // (404 Not Found) for url (…)"; " for url (…)" only when the URL is known;
  // then ": {the server's message}" when the reply gave one (control
  // characters escaped, cut after 500 bytes).
  std::string to_string() const;
  // tm_client::HttpError { kind: Status(404, Some("Not Found")), url: "…", source: … }
  std::string debug_string() const;

 private:
  HttpErrorKind kind_;
  std::optional<int> status_;
  std::string reason_;  // the reply's phrase, status kind only
  std::optional<std::string> url_;
  std::optional<ErrorSource> source_;
  std::optional<std::string> server_message_;
};

// The text of a kind: "builder error", "error sending request", ...; for
// Status the class text alone ("HTTP status client error" for 400-499, else
// "HTTP status server error").
std::string http_error_kind_text(HttpErrorKind kind, int status = 0);

// "404 Not Found"; a reply phrase that differs from the standard one replaces
// it ("404 Nope"); a code without a standard phrase and without a reply phrase
// reads "599 <unknown status code>".
std::string status_code_part(int code, std::string_view reply_reason);

// The standard reason phrase of a status code, or "" when it has none.
std::string_view canonical_reason(int code);

}  // namespace tm_client
