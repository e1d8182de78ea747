// A stand-in server for tests that must see the client's exact requests or
// feed it replies the real server never sends: every GET, POST and DELETE is
// recorded and answered by the test's reply function. Runs on its own thread
// on the HTTP framework; stopped when destroyed.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tm_http/http_server.hpp"

namespace tm_client_test {

struct Recorded {
  std::string line;  // "POST /api/0/buckets/x HTTP/1.1"
  std::vector<std::pair<std::string, std::string>> headers;  // as sent, in order
  std::string body;
  std::chrono::steady_clock::time_point at;

  // The first value of a header (names without regard to case), or "".
  std::string header(std::string_view name) const;
  bool has_header(std::string_view name) const;
};

struct StubReply {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  bool cut_off = false;  // send the body as a stream that breaks off after it
};

class RecordingStub {
 public:
  using ReplyFn = std::function<StubReply(const Recorded&)>;
  // Listens on 127.0.0.1:`port` (0: any free port). Throws when it cannot.
  explicit RecordingStub(ReplyFn reply, std::uint16_t port = 0, unsigned workers = 2);
  ~RecordingStub();

  std::uint16_t port() const { return port_; }
  std::vector<Recorded> requests() const;
  std::size_t count() const;

 private:
  std::unique_ptr<tm_http::HttpServer> server_;
  std::thread thread_;
  std::uint16_t port_ = 0;
  ReplyFn reply_;
  mutable std::mutex mu_;
  std::vector<Recorded> requests_;
};

}  // namespace tm_client_test
