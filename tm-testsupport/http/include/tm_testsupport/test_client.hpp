// A raw HTTP/1.x client over loopback for tests: sends bytes as given and
// parses replies itself (only the header multimap is the framework's).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "tm_http/headers.hpp"
#include "tm_platform/tcp.hpp"

namespace fwtest {

struct Reply {
  std::string status_line;
  int status = 0;
  tm_http::Headers headers;  // in arrival order
  std::string body;
  bool chunked = false;
};

// One connection. Not thread-safe.
class Client {
 public:
  // Connects within 3 s; connected() tells whether it did.
  explicit Client(std::uint16_t port);
  bool send(std::string_view bytes);
  // Reads one reply. `head`: the reply to a HEAD request (no body follows).
  // A reply without length or chunking is read until the server closes.
  // nullopt when the connection ends first.
  std::optional<Reply> read(bool head = false);
  // True when the server closed the connection (reads EOF within the time-out).
  bool closed_by_server();
  bool connected() const { return stream_.has_value(); }

 private:
  bool fill();
  std::optional<tm_platform::TcpStream> stream_;
  std::string buf_;
  bool eof_ = false;
};

// One request on a fresh connection to 127.0.0.1:port.
std::optional<Reply> fetch(std::uint16_t port, std::string_view request, bool head = false);

}  // namespace fwtest
