/*
 * Replies are cut from one buffer that is refilled from the socket on demand. read() takes the
 * header block off the front, then decides how the body ends: no body, a given length, chunks, or
 * the end of the connection. Bytes beyond a reply with a known end stay in the buffer, so the next
 * read() can start with them.
 */
#include "tm_testsupport/test_client.hpp"

#include <chrono>

namespace fwtest {

using namespace std::chrono_literals;

Client::Client(std::uint16_t port) {
  auto ip = tm_platform::IpAddress::parse("127.0.0.1");
  stream_ = tm_platform::TcpStream::connect(*ip, port, 3000ms);
  // Generous: sanitizer builds on a loaded machine can take seconds for a large body.
  if (stream_) stream_->set_read_timeout(30000ms);
}

bool Client::send(std::string_view bytes) { return stream_ && stream_->write_all(bytes); }

bool Client::fill() {
  if (!stream_ || eof_) return false;
  std::size_t n = 0;
  auto io = stream_->read_some(buf_, 65536, n);
  if (io == tm_platform::TcpStream::Io::Ok && n > 0) return true;
  // A time-out or an error ends reading for good, just as a close does: later calls return false
  // at once.
  eof_ = true;
  return false;
}

std::optional<Reply> Client::read(bool head) {
  std::size_t end;
  while ((end = buf_.find("\r\n\r\n")) == std::string::npos)
    if (!fill()) return std::nullopt;
  Reply r;
  std::string head_text = buf_.substr(0, end);
  buf_.erase(0, end + 4);
  auto eol = head_text.find("\r\n");
  r.status_line = head_text.substr(0, eol);
  // In "HTTP/1.1 200 OK" the code is the three characters from position 9.
  r.status = std::stoi(r.status_line.substr(9, 3));
  // A block with only a status line has no line end in it, so the header loop is skipped.
  std::size_t pos = eol == std::string::npos ? head_text.size() : eol + 2;
  while (pos < head_text.size()) {
    auto next = head_text.find("\r\n", pos);
    if (next == std::string::npos) next = head_text.size();
    auto line = head_text.substr(pos, next - pos);
    auto colon = line.find(':');
    std::string value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    r.headers.add(line.substr(0, colon), value);
    pos = next + 2;
  }
  // Tested before the length, because a reply to HEAD may carry a Content-Length with no body
  // behind it, and waiting for those bytes would stall.
  bool no_body = head || r.status == 204 || r.status == 304 || r.status / 100 == 1;
  if (no_body) return r;
  if (auto cl = r.headers.get("Content-Length")) {
    std::size_t n = std::stoull(std::string(*cl));
    while (buf_.size() < n)
      if (!fill()) return std::nullopt;
    r.body = buf_.substr(0, n);
    buf_.erase(0, n);
    return r;
  }
  auto te = r.headers.get("Transfer-Encoding");
  if (te && *te == "chunked") {
    r.chunked = true;
    for (;;) {
      std::size_t le;
      while ((le = buf_.find("\r\n")) == std::string::npos)
        if (!fill()) return std::nullopt;
      std::size_t n = std::stoull(buf_.substr(0, le), nullptr, 16);
      // Waits for the size line, the data and both line ends. For "5\r\nhello\r\n", le is 1 and n
      // is 5, so 10 bytes are needed; the closing "0\r\n\r\n" needs 5.
      while (buf_.size() < le + 2 + n + 2)
        if (!fill()) return std::nullopt;
      r.body.append(buf_, le + 2, n);
      buf_.erase(0, le + 2 + n + 2);
      if (n == 0) return r;
    }
  }
  // With neither length nor chunks, everything up to the end of the connection is the body.
  while (fill()) {
  }
  r.body = std::move(buf_);
  buf_.clear();
  return r;
}

bool Client::closed_by_server() {
  if (!buf_.empty() || !stream_) return false;
  if (eof_) return true;
  std::size_t n = 0;
  auto io = stream_->read_some(buf_, 65536, n);
  // A reset counts as closed too; only a time-out means the server kept it.
  return io == tm_platform::TcpStream::Io::Eof || io == tm_platform::TcpStream::Io::Error ||
         (io == tm_platform::TcpStream::Io::Ok && n == 0);
}

std::optional<Reply> fetch(std::uint16_t port, std::string_view request, bool head) {
  Client c(port);
  // A failed connection also ends here, since send() is false without a stream.
  if (!c.send(request)) return std::nullopt;
  return c.read(head);
}

}  // namespace fwtest
