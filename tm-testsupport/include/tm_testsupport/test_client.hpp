// A raw HTTP/1.x client over loopback for tests: sends bytes as given and
// parses replies itself, so that it shares no code with the server it checks.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tm_platform/tcp.hpp"

namespace fwtest {

// The header lines of a reply, in arrival order; names compare without regard
// to ASCII case. A value type.
class ReplyHeaders {
 public:
  using Entry = std::pair<std::string, std::string>;
  void add(std::string name, std::string value);
  // The first value of the name, or nullopt.
  std::optional<std::string_view> get(std::string_view name) const;
  // Every value of the name, in order.
  std::vector<std::string_view> get_all(std::string_view name) const;
  bool contains(std::string_view name) const { return get(name).has_value(); }
  const std::vector<Entry>& entries() const { return entries_; }
  std::size_t size() const { return entries_.size(); }

 private:
  std::vector<Entry> entries_;
};

struct Reply {
  std::string status_line;
  int status = 0;
  ReplyHeaders headers;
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
