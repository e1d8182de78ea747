// The HTTP engine under TmClient: libcurl easy handles kept in a pool, one
// per concurrent caller, each keeping its connection to the server between
// requests. Internal to tm-client.
#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tm_client/lib.hpp"

namespace tm_client {

struct CurlSettings {
  // "Authorization: Bearer …" on every request, or none. Never logged.
  std::optional<std::string> authorization;
  // Never through a proxy (the server is on this machine).
  bool no_proxy = false;
  // A request's time-out unless it sets its own.
  std::chrono::milliseconds request_timeout = ClientTimeouts{}.request;
};

// Thread-safe: perform() may run from several threads at once.
class CurlPool {
 public:
  // Fails with the builder kind when libcurl cannot be set up.
  static std::expected<std::shared_ptr<CurlPool>, HttpError> create(CurlSettings settings);
  ~CurlPool();
  CurlPool(const CurlPool&) = delete;
  CurlPool& operator=(const CurlPool&) = delete;

  // One exchange, whatever the reply's status. Fails when no reply head
  // arrived (request kind, the cause as source; builder kind for a URL
  // libcurl refuses).
  HttpResult<Response> perform(const Request& request);

 private:
  CurlPool() = default;
  void* acquire();  // an idle handle, or a new one (nullptr when none can be made)
  void release(void* handle);

  CurlSettings settings_;
  void* body_headers_ = nullptr;   // curl_slist*: key, JSON content type, no "Expect"
  void* plain_headers_ = nullptr;  // curl_slist*: key only (nullptr without a key)
  std::mutex mu_;
  std::vector<void*> idle_;
};

}  // namespace tm_client
