// How a connection writes a reply: the head, then a sized body from where it
// lies (one gather write, tried in place first), or the start of a stream.
#include "connection.hpp"

#include <iterator>

#include <boost/asio/defer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <fmt/format.h>

#include "tm_platform/ascii.hpp"
#include "tm_platform/log.hpp"
#include "tm_http/http_status.hpp"

namespace tm_http::detail {
namespace {

// Sized bodies from this size on go out from their own string, beside the
// head, instead of being copied behind it (a cached query reply is 366 KB).
constexpr std::size_t kCopyBodyBelow = 16 * 1024;

bool header_text_ok(std::string_view s) {
  for (char c : s)
    if (c == '\r' || c == '\n' || c == '\0') return false;
  return true;
}

// A write's completion condition: done when `total` bytes went out (or on
// an error); otherwise the next send may take all the rest.
auto send_rest(std::size_t total) {
  return [total](const beast::error_code& ec, std::size_t sent) -> std::size_t {
    return ec || sent >= total ? 0 : total - sent;
  };
}

}  // namespace

void Connection::write_response(Response resp) {
  if (closing || t.stopping.load()) keep_alive = false;
  const bool head = original_method == "HEAD";
  const bool no_body = status_forbids_body(resp.status);
  const bool streamed = resp.stream && !no_body && !head;
  const bool sized_stream = resp.stream && resp.stream_length;
  const bool chunked = resp.stream && !sized_stream && version == 11;
  if (streamed && !chunked && !sized_stream) keep_alive = false;  // HTTP/1.0: the close ends the body
  out.clear();
  fmt::format_to(std::back_inserter(out), "HTTP/1.{} {} {}\r\n", version == 10 ? 0 : 1, resp.status,
                 reason_phrase(resp.status));
  for (const auto& [name, value] : resp.headers.entries()) {
    if (tm_platform::ascii_iequals(name, "Content-Length") || tm_platform::ascii_iequals(name, "Transfer-Encoding") || tm_platform::ascii_iequals(name, "Connection"))
      continue;
    if (name.empty() || !header_text_ok(name) || !header_text_ok(value)) {
      TM_WARN(t.target(), "Dropped a reply header that would break the reply: {:?}", name);
      continue;
    }
    out += name;
    out += ": ";
    out += value;
    out += "\r\n";
  }
  if (!no_body) {
    if (!resp.stream)
      fmt::format_to(std::back_inserter(out), "Content-Length: {}\r\n", resp.body_size());
    else if (sized_stream)
      fmt::format_to(std::back_inserter(out), "Content-Length: {}\r\n", *resp.stream_length);
    else if (chunked)
      out += "Transfer-Encoding: chunked\r\n";
  }
  if (!keep_alive)
    out += "Connection: close\r\n";
  else if (version == 10)
    out += "Connection: keep-alive\r\n";
  out += "\r\n";
  body_out.clear();
  body_parts.clear();
  if (!no_body && !head && !resp.stream) {
    if (resp.body_size() < kCopyBodyBelow) {
      if (resp.pieces.empty()) {
        out += resp.body;
      } else {
        for (const auto& p : resp.pieces) out += p.bytes;
      }
    } else if (resp.pieces.empty()) {
      body_out = std::move(resp.body);
    } else {
      body_parts = std::move(resp.pieces);
    }
  }
  pending_stream = streamed ? std::move(resp.stream) : nullptr;
  stream_length = sized_stream ? resp.stream_length : std::nullopt;
  piece_size = resp.piece_size ? resp.piece_size : 4096;
  arm(send_timeout());
  // One gather write: the head, then the large body from where it lies.
  gather.clear();
  gather.push_back(net::buffer(out));
  if (!body_out.empty()) gather.push_back(net::buffer(body_out));
  for (const auto& p : body_parts)
    if (!p.bytes.empty()) gather.push_back(net::buffer(p.bytes.data(), p.bytes.size()));
  const std::size_t total = net::buffer_size(gather);
  // Sent here when the socket takes it all, which it mostly does: the
  // asynchronous write would post its completion through the lane's queue.
  beast::error_code ec;
  // Only on a socket that cannot block (see on_accept).
  std::size_t sent = sock.non_blocking() ? sock.write_some(gather, ec) : 0;
  if (ec == net::error::would_block || ec == net::error::try_again) {
    ec = {};
    sent = 0;
  }
  if (ec || sent >= total) {
    // Run after what is already queued on this lane, as a completion
    // would, but without a pass through the reactor: under load the
    // next request is then often there when its read starts.
    net::defer(lane.ioc, [self = shared_from_this(), ec, sent] { self->on_written(ec, sent); });
    return;
  }
  drop_sent(sent);
  // Each send offers everything left: the default condition caps a send
  // at 64 KiB, and each further send is another completion on the lane.
  net::async_write(sock, gather, send_rest(total - sent),
                   beast::bind_front_handler(&Connection::on_written, shared_from_this()));
}

void Connection::drop_sent(std::size_t n) {
  std::size_t whole = 0;
  while (whole < gather.size() && n >= gather[whole].size()) n -= gather[whole++].size();
  gather.erase(gather.begin(), gather.begin() + static_cast<std::ptrdiff_t>(whole));
  if (n && !gather.empty()) gather.front() += n;
}

void Connection::on_written(beast::error_code ec, std::size_t) {
  disarm();
  body_out = std::string();  // a large reply's memory goes back at once
  body_parts.clear();        // and shared bytes are let go
  if (heavy_reply) {
    // What the request and its reply freed, off the lanes.
    heavy_reply = false;
    if (const auto& after = t.server.settings().after_heavy_reply) net::post(t.heavy.get_executor(), after);
  }
  if (ec) return close_now();
  if (pending_stream) return start_pump();
  after_reply();
}

}  // namespace tm_http::detail
