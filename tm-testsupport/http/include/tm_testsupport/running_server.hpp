// An in-process HttpServer that runs on its own thread for the length of a
// test, beside the raw test client.
#pragma once

#include <cstdint>
#include <thread>

#include "tm_http/http_server.hpp"
#include "tm_testsupport/test_client.hpp"

namespace fwtest {

// Ignites the server (throws std::runtime_error when it cannot) and runs it
// on a thread; stops and joins it when destroyed. Not thread-safe.
class Running {
 public:
  explicit Running(tm_http::HttpServer& server);
  ~Running();
  std::uint16_t port() const { return port_; }
  void stop_and_join();

 private:
  tm_http::HttpServer& server_;
  std::thread thread_;
  std::uint16_t port_ = 0;
};

// 127.0.0.1, a free port chosen by the system, 2 workers, no signal handling.
tm_http::ServerSettings test_settings();

}  // namespace fwtest
