// A server that runs on its own thread for the length of a framework test,
// beside the raw test client.
#pragma once

#include <cstdint>
#include <thread>

#include "tm_testsupport/test_client.hpp"
#include "tm_server/endpoints/http.hpp"

namespace fwtest {

// Runs the server on a thread; stops and joins it when destroyed.
class Running {
 public:
  explicit Running(tm_server::endpoints::HttpServer& server);
  ~Running();
  std::uint16_t port() const { return port_; }
  void stop_and_join();

 private:
  tm_server::endpoints::HttpServer& server_;
  std::thread thread_;
  std::uint16_t port_ = 0;
};

tm_server::endpoints::ServerSettings test_settings();

}  // namespace fwtest
