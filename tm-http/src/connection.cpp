// How a connection reads a request, runs it, and ends (the reply is written
// in reply_writer.cpp, streamed bodies in stream_pump.cpp).
#include "connection.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <fmt/format.h>

#include "tm_platform/ascii.hpp"
#include "tm_platform/log.hpp"
#include "tm_platform/socket_shutdown.hpp"
#include "request_head.hpp"

namespace tm_http::detail {
namespace {

constexpr auto kBodyTimeout = std::chrono::seconds(300);  // a whole import document may be large
constexpr auto kDrainTimeout = std::chrono::seconds(2);
constexpr std::size_t kDrainMax = 16u << 20;

}  // namespace

std::string Connection::peer_text(const tcp::socket& s) {
  beast::error_code ec;
  auto ep = s.remote_endpoint(ec);
  if (ec) return {};
  auto a = ep.address();
  return a.is_v6() ? fmt::format("[{}]:{}", a.to_string(), ep.port()) : fmt::format("{}:{}", a.to_string(), ep.port());
}

Connection::~Connection() { t.connection_gone(this); }

void Connection::expire() {
  expiry_posted.store(false, std::memory_order_relaxed);
  // The operation that was late may have ended meanwhile and a new one begun.
  auto d = deadline.load(std::memory_order_relaxed);
  if (d == 0 || now_ms() <= d) return;
  timed_out = true;
  beast::error_code ec;
  sock.cancel(ec);
}

void Connection::start() {
  {
    std::lock_guard lock(t.mu);
    t.live.emplace(this, weak_from_this());
  }
  if (t.stopping.load()) return close_now();
  read_header();
}

void Connection::read_header() {
  hp.emplace();
  hp->header_limit(static_cast<std::uint32_t>(t.server.settings().header_limit));
  hp->body_limit(boost::none);  // the routes decide, once the header is known
  idle = buf.size() == 0;
  // Paired with on_stop (closing first, then idle): either this sees the
  // stop or the stop sees this connection idle.
  if (idle && closing.load()) return close_now();
  wait_header();
}

void Connection::wait_header() {
  arm(std::chrono::seconds(t.server.settings().keep_alive_seconds));
  http::async_read_header(sock, buf, *hp, beast::bind_front_handler(&Connection::on_header, shared_from_this()));
}

void Connection::on_header(beast::error_code ec, std::size_t) {
  idle = false;
  disarm();
  if (ec == net::error::operation_aborted && timed_out) {
    // The lane may have been held up past the time by another
    // connection's handler while this one's request sat unread: bytes
    // that wait (in the parser, the buffer or the socket) get one more
    // period to make a whole header (a slow sender is still cut off after
    // it); without any, the kept connection ends.
    beast::error_code avail_ec;
    const bool waiting = hp->got_some() || buf.size() > 0 || sock.available(avail_ec) > 0;
    if (waiting && !avail_ec && !std::exchange(header_grace, true)) return wait_header();
    return close_now();
  }
  header_grace = false;
  if (ec) {
    if (ec == http::error::header_limit) {
      return reply_bare(431, fmt::format("header over {} bytes", t.server.settings().header_limit));
    }
    if (ec.category() == http::make_error_code(http::error::bad_target).category() && ec != http::error::end_of_stream &&
        ec != http::error::partial_message)
      return reply_bare(400, "malformed request head: " + ec.message());
    return close_now();
  }
  auto& h = hp->get();
  Headers headers;
  for (const auto& f : h) headers.add(std::string(f.name_string()), std::string(f.value()));
  version = h.version() == 10 ? 10 : 11;
  // Framing we cannot trust ends the connection: its body must never be
  // read as another request.
  if (int refusal = detail::transfer_coding_refusal(headers, version)) {
    std::string codings;
    for (std::string_view field : headers.get_all("Transfer-Encoding")) {
      codings += codings.empty() ? "" : ", ";
      codings += field;
    }
    return reply_bare(refusal, fmt::format("Transfer-Encoding {}{}", codings,
                                           version == 10 ? " on HTTP/1.0" : ""));
  }
  std::string target(h.target());
  if (auto absolute = detail::split_absolute_target(target)) {
    target = std::move(absolute->first);
    headers.remove("Host");
    headers.add("Host", std::move(absolute->second));
  } else if (auto hosts = headers.get_all("Host"); hosts.size() > 1) {
    return reply_bare(400, fmt::format("{} Host headers", hosts.size()));
  } else if (!target.starts_with('/') && !(target == "*" && h.method() == http::verb::options)) {
    // Origin form begins with "/", and absolute form is http only: this
    // server speaks no other scheme.
    return reply_bare(400, "target " + target);
  }
  if (auto host = headers.get("Host"); host && !detail::host_port_ok(*host)) {
    return reply_bare(400, fmt::format("Host {}", *host));
  }
  original_method = std::string(h.method_string());
  req = std::make_unique<Request>(original_method, std::move(target), version, std::move(headers));
  req->set_peer(peer);
  keep_alive = hp->keep_alive() && !closing && !t.stopping.load();
  hook_failed = false;
  try {
    t.steps.run_request_hooks(*req);
  } catch (const std::exception& e) {
    TM_ERROR(t.target(), "Request hook failed: {}", e.what());
    hook_failed = true;
  }
  if (hp->is_done()) return process();
  std::uint64_t need = hook_failed ? 0 : t.steps.body_need(*req);
  auto length = hp->content_length();
  if (need == 0) {
    // Nobody reads this body: do not read it, and do not reuse the
    // connection with it still in the way.
    req->set_body_unread();
    keep_alive = false;
    body_left = true;
    return process();
  }
  if (length && *length > need) {
    req->set_body_too_large();
    keep_alive = false;
    body_left = true;
    return process();
  }
  bp.emplace(std::move(*hp));
  bp->body_limit(need);
  // No timer runs while the body waits for its share: the wait is the
  // server's, not the client's.
  const std::uint64_t share = length ? *length : t.budget->share_for_unknown_length(need);
  auto granted = t.budget->take_or_wait(share, [self = shared_from_this()](detail::BodyBudget::Grant g) mutable {
    auto& ioc = self->lane.ioc;
    net::post(ioc, [self = std::move(self), g = std::move(g)]() mutable { self->start_body(std::move(g)); });
  });
  if (granted) start_body(std::move(*granted));
}

void Connection::start_body(detail::BodyBudget::Grant share) {
  body_share = std::move(share);
  auto expect = req->header("Expect");
  if (expect && tm_platform::ascii_iequals(*expect, "100-continue") && version == 11) {
    out = "HTTP/1.1 100 Continue\r\n\r\n";
    arm(send_timeout());
    net::async_write(sock, net::buffer(out), [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) return self->close_now();
      self->read_body();
    });
    return;
  }
  read_body();
}

void Connection::read_body() {
  // A small body mostly arrives with its header. Parse what is buffered
  // here, as the asynchronous read would, and only go to the socket for
  // the rest: that read posts its completion even when it read nothing,
  // which costs another pass through the lane's queue on every request.
  bp->eager(true);
  while (buf.size() > 0) {
    beast::error_code ec;
    buf.consume(bp->put(buf.data(), ec));
    if (ec == http::error::need_more) break;
    if (ec || bp->is_done()) return on_body(ec, 0);
  }
  arm(kBodyTimeout);
  http::async_read(sock, buf, *bp, beast::bind_front_handler(&Connection::on_body, shared_from_this()));
}

void Connection::on_body(beast::error_code ec, std::size_t) {
  disarm();
  // A body cut off by its timer, or by the end or failure of the
  // connection, was never read whole: nothing runs, and nobody waits for
  // an answer. (A body the parser refuses is answered.)
  const bool parse_error = ec.category() == http::make_error_code(http::error::bad_target).category() &&
                           ec != http::error::end_of_stream && ec != http::error::partial_message;
  if (ec && !parse_error) return close_now();
  if (!ec) {
    req->set_body(std::move(bp->get().body()));
  } else if (ec == http::error::body_limit) {
    req->set_body_too_large();
    keep_alive = false;
    body_left = true;
  } else {
    req->set_body_failed(ec.message());
    keep_alive = false;
  }
  process();
}

void Connection::process() {
  if (!hook_failed && t.steps.is_heavy(*req)) {
    heavy_reply = true;
    // The lane keeps running until the reply has been handed back.
    net::post(t.heavy.get_executor(), [self = shared_from_this(), work = net::make_work_guard(lane.ioc)] {
      auto resp = std::make_shared<Response>(self->answer());
      net::post(self->lane.ioc, [self, resp] { self->write_response(std::move(*resp)); });
    });
    return;
  }
  if (hook_failed) return write_response(answer());
  std::shared_ptr<detail::LaterState> later;
  std::optional<Response> resp;
  try {
    resp = t.steps.begin(*req, &later);
  } catch (const std::exception& e) {
    TM_ERROR(t.target(), "Request failed: {}", e.what());
    resp = t.steps.fail(500, *req);
  }
  go_on(std::move(resp), std::move(later));
}

void Connection::go_on(std::optional<Response> resp, std::shared_ptr<detail::LaterState> later) {
  while (!resp) {
    later->anchor = lane.inbox;
    later->waiter = this;
    later->wake = &Connection::wake;
    parked = shared_from_this();
    if (later->park()) return;
    parked.reset();  // answered while its handler ran
    resp = step(std::move(later), &later);
  }
  Response out;
  try {
    out = t.steps.conclude(*req, std::move(*resp));
  } catch (const std::exception& e) {
    TM_ERROR(t.target(), "Request failed: {}", e.what());
    out = t.steps.fail(500, *req);
  }
  log_reply(out.status);
  write_response(std::move(out));
}

std::optional<Response> Connection::step(std::shared_ptr<detail::LaterState> answered,
                             std::shared_ptr<detail::LaterState>* later) {
  try {
    return t.steps.resume(*req, *answered, later);
  } catch (const std::exception& e) {
    TM_ERROR(t.target(), "Request failed: {}", e.what());
    return t.steps.fail(500, *req);
  }
}

void Connection::wake(const std::weak_ptr<void>& anchor, void* waiter, std::shared_ptr<detail::LaterState> answered) {
  if (auto inbox = std::static_pointer_cast<detail::LaneInbox>(anchor.lock())) inbox->hand_over(waiter, std::move(answered));
}

void Connection::resumed(std::shared_ptr<detail::LaterState> answered) {
  auto keep = std::move(parked);
  std::shared_ptr<detail::LaterState> later;
  auto resp = step(std::move(answered), &later);
  go_on(std::move(resp), std::move(later));
}

void Connection::log_reply(int status) {
  if (t.logs(tm_platform::log::Level::Info)) TM_INFO(t.target(), "{} {}: {}", original_method, req->target(), status);
}

Response Connection::answer() {
  Response resp;
  try {
    resp = hook_failed ? t.steps.fail(500, *req) : t.steps.respond(*req);
  } catch (const std::exception& e) {
    TM_ERROR(t.target(), "Request failed: {}", e.what());
    resp = t.steps.fail(500, *req);
  }
  log_reply(resp.status);
  return resp;
}

void Connection::reply_bare(int status, std::string why) {
  original_method = "GET";
  req = std::make_unique<Request>("GET", "/", version, Headers{});
  req->set_peer(peer);
  req->set_refusal(std::move(why));
  keep_alive = false;
  body_left = true;
  write_response(t.steps.fail(status, *req));
}

void Connection::after_reply() {
  req.reset();
  bp.reset();
  body_share = {};
  if (keep_alive && !closing && !t.stopping.load()) return read_header();
  graceful_close();
}

void Connection::graceful_close() {
  if (!body_left) return close_now();
  beast::error_code ec;
  sock.shutdown(tcp::socket::shutdown_send, ec);
  if (ec) return close_now();
  arm(kDrainTimeout);
  sock.async_read_some(net::buffer(discard), beast::bind_front_handler(&Connection::on_drain, shared_from_this()));
}

void Connection::on_drain(beast::error_code ec, std::size_t n) {
  drained += n;
  if (ec || drained > kDrainMax) return close_now();
  sock.async_read_some(net::buffer(discard), beast::bind_front_handler(&Connection::on_drain, shared_from_this()));
}

void Connection::abort_now() {
  keep_alive = false;
  beast::error_code ec;
  sock.set_option(net::socket_base::linger(true, 0), ec);
  std::lock_guard lock(fd_mu);
  if (fd_closed) return;
  fd_closed = true;
  sock.close(ec);
}

void Connection::close_now() {
  std::lock_guard lock(fd_mu);
  if (fd_closed) return;
  fd_closed = true;
  beast::error_code ec;
  sock.shutdown(tcp::socket::shutdown_both, ec);
  sock.close(ec);
}

void Connection::on_stop() {
  closing = true;
  std::lock_guard lock(fd_mu);
  if (idle && !fd_closed) tm_platform::shutdown_socket(sock.native_handle(), tm_platform::ShutdownHow::Read);
}

}  // namespace tm_http::detail
