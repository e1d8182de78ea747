#include "curl_pool.hpp"

#include <algorithm>

#include <cstring>

#include <curl/curl.h>

#include "tm_models/json.hpp"

namespace tm_client {
namespace {

bool global_init() {
  static const bool ok = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  return ok;
}

// What the callbacks collect during one exchange.
struct Exchange {
  int status = 0;
  std::string reason;
  bool head_done = false;
  std::string body;
};

bool digit(char c) { return c >= '0' && c <= '9'; }

std::size_t on_header(char* data, std::size_t size, std::size_t n, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  std::string_view line(data, size * n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    // "HTTP/1.1 404 Not Found": a new head (after an interim 1xx one).
    ex->head_done = false;
    ex->status = 0;
    ex->reason.clear();
    auto sp = line.find(' ');
    if (sp != std::string_view::npos && line.size() >= sp + 4 && digit(line[sp + 1]) && digit(line[sp + 2]) &&
        digit(line[sp + 3])) {
      ex->status = (line[sp + 1] - '0') * 100 + (line[sp + 2] - '0') * 10 + (line[sp + 3] - '0');
      if (line.size() > sp + 5 && line[sp + 4] == ' ') ex->reason = std::string(line.substr(sp + 5));
    }
  } else if (line.empty() && ex->status >= 200) {
    ex->head_done = true;
  }
  return size * n;
}

std::size_t on_body(char* data, std::size_t size, std::size_t n, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  // Of an error reply only the first few KiB are kept (for the server's
  // message); the rest is read on and dropped, which keeps the connection
  // usable.
  constexpr std::size_t kErrorBodyKept = 4096;
  const std::size_t bytes = size * n;
  if (ex->status < 400) {
    ex->body.append(data, bytes);
  } else if (ex->body.size() < kErrorBodyKept) {
    ex->body.append(data, std::min(bytes, kErrorBodyKept - ex->body.size()));
  }
  return bytes;
}

ErrorSource source_of(CURLcode code, const char* detail) {
  ErrorSource s;
  s.text = curl_easy_strerror(code);
  if (detail && *detail) {
    std::string d(detail);
    while (!d.empty() && (d.back() == '\n' || d.back() == '\r')) d.pop_back();
    s.text += ": " + d;
  }
  s.debug = "Curl { code: " + std::to_string(static_cast<int>(code)) + ", message: " + tm_models::debug_quoted(s.text) + " }";
  s.timeout = code == CURLE_OPERATION_TIMEDOUT;
  s.connect = code == CURLE_COULDNT_CONNECT || code == CURLE_COULDNT_RESOLVE_HOST ||
              code == CURLE_COULDNT_RESOLVE_PROXY;
  return s;
}

HttpErrorKind kind_of(CURLcode code) {
  switch (code) {
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_OUT_OF_MEMORY: return HttpErrorKind::Builder;
    case CURLE_TOO_MANY_REDIRECTS: return HttpErrorKind::Redirect;
    default: return HttpErrorKind::Request;
  }
}

curl_slist* append(curl_slist* list, const char* line, bool& ok) {
  if (!ok) return list;
  curl_slist* next = curl_slist_append(list, line);
  if (!next) {
    ok = false;
    return list;
  }
  return next;
}

}  // namespace

std::expected<std::shared_ptr<CurlPool>, HttpError> CurlPool::create(CurlSettings settings) {
  auto builder_error = [](std::string what) {
    return std::unexpected(HttpError(HttpErrorKind::Builder, std::nullopt,
                                     ErrorSource{what, tm_models::debug_quoted(what), false, false}));
  };
  if (!global_init()) return builder_error("the HTTP engine could not be initialised");
  std::shared_ptr<CurlPool> pool(new CurlPool());
  pool->settings_ = std::move(settings);
  bool ok = true;
  curl_slist* body = nullptr;
  curl_slist* plain = nullptr;
  if (pool->settings_.authorization) {
    body = append(body, pool->settings_.authorization->c_str(), ok);
    plain = append(plain, pool->settings_.authorization->c_str(), ok);
  }
  body = append(body, "Content-Type: application/json", ok);
  // libcurl would otherwise wait for "100 Continue" before larger bodies.
  body = append(body, "Expect:", ok);
  pool->body_headers_ = body;
  pool->plain_headers_ = plain;
  if (!ok) return builder_error("out of memory");
  // One handle up front, so a client that cannot make one fails at once.
  void* first = pool->acquire();
  if (!first) return builder_error("the HTTP engine could not create a handle");
  pool->release(first);
  return pool;
}

CurlPool::~CurlPool() {
  for (void* h : idle_) curl_easy_cleanup(static_cast<CURL*>(h));
  curl_slist_free_all(static_cast<curl_slist*>(body_headers_));
  curl_slist_free_all(static_cast<curl_slist*>(plain_headers_));
}

void* CurlPool::acquire() {
  {
    std::lock_guard lk(mu_);
    if (!idle_.empty()) {
      void* h = idle_.back();
      idle_.pop_back();
      return h;
    }
  }
  CURL* h = curl_easy_init();
  if (!h) return nullptr;
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  if (settings_.no_proxy) curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  return h;
}

void CurlPool::release(void* handle) {
  std::lock_guard lk(mu_);
  idle_.push_back(handle);
}

HttpResult<Response> CurlPool::perform(const Request& request) {
  CURL* h = static_cast<CURL*>(acquire());
  if (!h) {
    const std::string what = "the HTTP engine could not create a handle";
    return std::unexpected(HttpError(HttpErrorKind::Builder, request.url,
                                     ErrorSource{what, tm_models::debug_quoted(what), false, false}));
  }
  Exchange ex;
  char detail[CURL_ERROR_SIZE];
  detail[0] = '\0';
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, detail);
  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &ex);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &ex);
  const std::chrono::milliseconds timeout = request.timeout.value_or(settings_.request_timeout);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  if (request.method == Method::Post) {
    // libcurl reads the body during perform(): it lives in the request.
    static const std::string kEmpty;
    const std::string& body = request.json_body ? *request.json_body : kEmpty;
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, nullptr);
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, static_cast<curl_slist*>(body_headers_));
  } else {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method == Method::Delete ? "DELETE" : nullptr);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, static_cast<curl_slist*>(plain_headers_));
  }
  const CURLcode code = curl_easy_perform(h);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, nullptr);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, nullptr);
  std::optional<ErrorSource> failure;
  if (code != CURLE_OK) failure = source_of(code, detail);
  release(h);

  if (code != CURLE_OK && !ex.head_done) {
    return std::unexpected(HttpError(kind_of(code), request.url, std::move(failure)));
  }
  Response r;
  r.status = ex.status;
  r.reason = std::move(ex.reason);
  r.body = std::move(ex.body);
  if (code != CURLE_OK) r.body_error = HttpError(HttpErrorKind::Body, request.url, std::move(failure));
  return r;
}

}  // namespace tm_client
