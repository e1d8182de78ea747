// The socket side of HttpServer (kept out of the public headers).
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include "tm_http/http_server.hpp"

namespace tm_http {

class HttpServer::Transport {
 public:
  explicit Transport(const HttpServer& server);
  ~Transport();
  // Binds and listens; the bound port.
  std::expected<std::uint16_t, std::string> bind(const std::string& address, std::uint16_t port);
  // Serves until stopped: a thread per worker of the settings, each with
  // connections of its own, while the calling thread accepts.
  void run();
  // Thread-safe; before or during run().
  void stop();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace tm_http
