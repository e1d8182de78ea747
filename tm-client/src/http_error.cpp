#include "tm_client/http_error.hpp"

#include "tm_models/json.hpp"

namespace tm_client {

HttpError::HttpError(HttpErrorKind kind, std::optional<std::string> url, std::optional<ErrorSource> source)
    : kind_(kind), url_(std::move(url)), source_(std::move(source)) {}

HttpError HttpError::status_error(int code, std::string reason, std::string url) {
  HttpError e(HttpErrorKind::Status, std::move(url));
  e.status_ = code;
  e.reason_ = std::move(reason);
  return e;
}

std::string http_error_kind_text(HttpErrorKind kind, int status) {
  switch (kind) {
    case HttpErrorKind::Builder: return "builder error";
    case HttpErrorKind::Request: return "error sending request";
    case HttpErrorKind::Redirect: return "error following redirect";
    case HttpErrorKind::Status:
      return status >= 400 && status <= 499 ? "HTTP status client error" : "HTTP status server error";
    case HttpErrorKind::Body: return "request or response body error";
    case HttpErrorKind::Decode: return "error decoding response body";
    case HttpErrorKind::Upgrade: return "error upgrading connection";
  }
  return "error";
}

std::string_view canonical_reason(int code) {
  switch (code) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return "";
  }
}

namespace {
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

std::string HttpError::to_string() const {
  std::string out = http_error_kind_text(kind_, status_.value_or(0));
  if (kind_ == HttpErrorKind::Status) out += " (" + status_code_part(status_.value_or(0), reason_) + ")";
  if (url_) out += " for url (" + *url_ + ")";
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
  if (source_) out += ", source: " + source_->debug;
  out += " }";
  return out;
}

}  // namespace tm_client
