// A tiny HTTP/1.x client over loopback for the framework tests, and a server
// that runs on its own thread for the length of a test.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "tm_platform/tcp.hpp"
#include "tm_server/endpoints/headers.hpp"
#include "tm_server/endpoints/http_server.hpp"

namespace fwtest {

struct Reply {
  std::string status_line;
  int status = 0;
  tm_server::endpoints::Headers headers;
  std::string body;
  bool chunked = false;
};

class Client {
 public:
  explicit Client(std::uint16_t port);
  bool send(std::string_view bytes);
  // Reads one reply. `head`: the reply to a HEAD request (no body follows).
  // A reply without length or chunking is read until the server closes.
  std::optional<Reply> read(bool head = false);
  // True when the server closed the connection (reads EOF within 3 s).
  bool closed_by_server();
  bool connected() const { return stream_.has_value(); }

 private:
  bool fill();
  std::optional<tm_platform::TcpStream> stream_;
  std::string buf_;
  bool eof_ = false;
};

// One request on a fresh connection.
std::optional<Reply> fetch(std::uint16_t port, std::string_view request, bool head = false);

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
