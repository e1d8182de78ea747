/*
 * Parses and classifies IP addresses and runs TCP streams to them. connect opens the socket
 * non-blocking to bound the wait, then makes it blocking again, after which the socket's own
 * time-outs limit reads and writes. A TcpStream owns its descriptor, with -1 for none, and socket
 * failures come back as nullopt, false or an Io value.
 */
#include "tm_platform/tcp.hpp"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace tm_platform {

std::optional<IpAddress> IpAddress::parse(std::string_view text) {
  std::string s(text);
  if (s.find('\0') != std::string::npos) return std::nullopt;
  IpAddress a;
  if (inet_pton(AF_INET, s.c_str(), a.bytes) == 1) return a;
  if (inet_pton(AF_INET6, s.c_str(), a.bytes) == 1) {
    a.v6 = true;
    return a;
  }
  return std::nullopt;
}

std::string IpAddress::to_string() const {
  char buf[INET6_ADDRSTRLEN];
  inet_ntop(v6 ? AF_INET6 : AF_INET, bytes, buf, sizeof buf);
  return buf;
}

bool IpAddress::is_loopback() const {
  if (!v6) return bytes[0] == 127;
  for (int i = 0; i < 15; ++i) {
    if (bytes[i] != 0) return false;
  }
  return bytes[15] == 1;
}

bool IpAddress::is_unspecified() const {
  for (int i = 0; i < (v6 ? 16 : 4); ++i) {
    if (bytes[i] != 0) return false;
  }
  return true;
}

namespace {

timeval to_timeval(std::chrono::milliseconds t) {
  if (t.count() <= 0) t = std::chrono::milliseconds(1);  // zero would mean "no time-out"
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(t.count() / 1000);
  // tv_usec must stay below one million: 1500 ms becomes 1 s and 500000 us.
  tv.tv_usec = static_cast<suseconds_t>((t.count() % 1000) * 1000);
  return tv;
}

}  // namespace

std::optional<TcpStream> TcpStream::connect(const IpAddress& addr, std::uint16_t port,
                                            std::chrono::milliseconds timeout) {
  sockaddr_storage ss{};
  socklen_t len;
  if (addr.v6) {
    auto* s6 = reinterpret_cast<sockaddr_in6*>(&ss);
    s6->sin6_family = AF_INET6;
    s6->sin6_port = htons(port);
    std::memcpy(&s6->sin6_addr, addr.bytes, 16);
    len = sizeof(sockaddr_in6);
  } else {
    auto* s4 = reinterpret_cast<sockaddr_in*>(&ss);
    s4->sin_family = AF_INET;
    s4->sin_port = htons(port);
    std::memcpy(&s4->sin_addr, addr.bytes, 4);
    len = sizeof(sockaddr_in);
  }
  int fd = ::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return std::nullopt;
  // From here the stream owns fd, so the early returns below close it.
  TcpStream stream(fd);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    if (errno != EINPROGRESS) return std::nullopt;
    pollfd p{fd, POLLOUT, 0};
    int r = ::poll(&p, 1, static_cast<int>(timeout.count()));
    if (r <= 0) return std::nullopt;
    int err = 0;
    socklen_t el = sizeof err;
    // Being writable says that the attempt has ended, not that it worked; SO_ERROR holds its
    // outcome.
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &el) != 0 || err != 0) return std::nullopt;
  }
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return std::nullopt;
  return stream;
}

TcpStream::TcpStream(TcpStream&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }

TcpStream& TcpStream::operator=(TcpStream&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

TcpStream::~TcpStream() {
  if (fd_ >= 0) ::close(fd_);
}

bool TcpStream::set_read_timeout(std::chrono::milliseconds t) {
  timeval tv = to_timeval(t);
  return ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) == 0;
}

// The limit holds for each send call, so write_all as a whole may take longer.
bool TcpStream::set_write_timeout(std::chrono::milliseconds t) {
  timeval tv = to_timeval(t);
  return ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) == 0;
}

bool TcpStream::set_receive_buffer(std::size_t bytes) {
  // Capped at 1 GiB so that the value fits an int.
  int v = static_cast<int>(std::min<std::size_t>(bytes, 1 << 30));
  return ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &v, sizeof v) == 0;
}

bool TcpStream::write_all(std::string_view bytes) {
  while (!bytes.empty()) {
    // A connection closed by the peer gives EPIPE here instead of raising SIGPIPE.
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      // A time-out also ends here, and part of the bytes may already have been sent.
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Appends at most cap bytes to out and keeps what it held; on failure out returns to its old
// length. cap must not be 0, because recv would then return 0 and the result would read as Eof.
TcpStream::Io TcpStream::read_some(std::string& out, std::size_t cap, std::size_t& n) {
  n = 0;
  std::size_t old = out.size();
  out.resize(old + cap);
  ssize_t r = ::recv(fd_, out.data() + old, cap, 0);
  if (r < 0) {
    out.resize(old);
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return Io::TimedOut;
    return Io::Error;
  }
  out.resize(old + static_cast<std::size_t>(r));
  n = static_cast<std::size_t>(r);
  return r == 0 ? Io::Eof : Io::Ok;
}

}  // namespace tm_platform
