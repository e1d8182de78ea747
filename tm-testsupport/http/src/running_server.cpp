/*
 * Runs a caller's server on a thread and stops it again; the server must outlive the object, which
 * holds only a reference.
 */
#include "tm_testsupport/running_server.hpp"

#include <stdexcept>

namespace fwtest {

Running::Running(tm_http::HttpServer& server) : server_(server) {
  auto ig = server_.ignite();
  if (!ig) throw std::runtime_error(ig.error());
  port_ = server_.port();
  thread_ = std::thread([this] { server_.run(); });
}

void Running::stop_and_join() {
  // A second call returns here, so a test may stop early and the destructor still works.
  if (!thread_.joinable()) return;
  server_.stop();
  thread_.join();
}

Running::~Running() { stop_and_join(); }

tm_http::ServerSettings test_settings() {
  tm_http::ServerSettings s;
  s.address = "127.0.0.1";
  s.port = 0;
  s.workers = 2;
  s.stop_on_signals = false;
  return s;
}

}  // namespace fwtest
