// Blocking TCP client sockets with time-outs, and IP address literals.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tm_platform {

// An IPv4 or IPv6 address literal.
struct IpAddress {
  bool v6 = false;
  unsigned char bytes[16] = {};

  // The whole text must be one literal ("127.0.0.1", "::1"); nullopt otherwise
  // (host names such as "localhost" included).
  static std::optional<IpAddress> parse(std::string_view text);
  // Standard text form ("127.0.0.1", "::1"), without brackets.
  std::string to_string() const;
  bool is_loopback() const;     // 127.0.0.0/8 or ::1
  bool is_unspecified() const;  // 0.0.0.0 or ::
};

// A connected TCP socket. Not thread-safe. Closed on destruction.
class TcpStream {
 public:
  enum class Io { Ok, Eof, TimedOut, Error };

  // Connects within `timeout`; nullopt on failure or time-out.
  static std::optional<TcpStream> connect(const IpAddress& addr, std::uint16_t port,
                                          std::chrono::milliseconds timeout);
  TcpStream(TcpStream&& o) noexcept;
  TcpStream& operator=(TcpStream&& o) noexcept;
  ~TcpStream();

  bool set_read_timeout(std::chrono::milliseconds t);
  bool set_write_timeout(std::chrono::milliseconds t);
  // Caps the socket's receive buffer at about `bytes` (the system's own
  // growth of it stops); false on failure.
  bool set_receive_buffer(std::size_t bytes);
  // Writes every byte; false on an error or time-out.
  bool write_all(std::string_view bytes);
  // Reads up to `cap` bytes into `out` (appending); the count is in `n`.
  Io read_some(std::string& out, std::size_t cap, std::size_t& n);

 private:
  explicit TcpStream(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace tm_platform
