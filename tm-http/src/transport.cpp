// Connections: each lives on one lane (an io context with a thread of its
// own); headers are read asynchronously (an idle kept connection pins no
// thread), the body is read within the largest limit the reachable routes
// declare, and the handler runs on the lane's thread. A route that answers
// later parks its connection until the answer comes back (no thread waits
// for it), so a lane serves its other connections meanwhile. Streamed bodies are read on a small pool and written from
// the io side, so that a slow reader holds no thread; a body whose reads wait
// for a producer gets a thread of its own.
#include "transport.hpp"

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include <boost/asio/defer.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <fmt/format.h>

#include "tm_platform/ascii.hpp"
#include "tm_platform/fatal.hpp"
#include "tm_platform/log.hpp"
#include "tm_platform/socket_shutdown.hpp"
#include "tm_http/http_status.hpp"
#include "tm_http/log_targets.hpp"
#include "body_budget.hpp"
#include "chunk_framing.hpp"
#include "request_head.hpp"
#include "lane.hpp"
#include "later_state.hpp"
#include "named_pool.hpp"

namespace tm_http {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;

constexpr auto kBodyTimeout = std::chrono::seconds(300);  // a whole import document may be large
// Sized bodies from this size on go out from their own string, beside the
// head, instead of being copied behind it (a cached query reply is 366 KB).
constexpr std::size_t kCopyBodyBelow = 16 * 1024;
constexpr auto kDrainTimeout = std::chrono::seconds(2);
constexpr std::size_t kPiecesPerRead = 16;
// Threads that read streamed bodies; each read is short (a staging file), so
// a few serve any number of slow readers.
constexpr unsigned kStreamThreads = 2;
constexpr std::size_t kDrainMax = 16u << 20;
constexpr auto kSweepEvery = std::chrono::milliseconds(250);

std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

bool header_text_ok(std::string_view s) {
  for (char c : s)
    if (c == '\r' || c == '\n' || c == '\0') return false;
  return true;
}

// OS names of the framework's threads (ps, /proc, debuggers); their panic
// lines keep "<unnamed>".
constexpr std::string_view kWorkerThread = "tm-http-worker";
constexpr std::string_view kHeavyThread = "tm-http-heavy";
constexpr std::string_view kPumpThread = "tm-http-pump";

struct Connection;

// Goes on with a connection parked on a later reply once its answer is
// there (on its lane).
void resume_parked(void* connection, std::shared_ptr<detail::LaterState> answered);

// A write's completion condition: done when `total` bytes went out (or on
// an error); otherwise the next send may take all the rest.
auto send_rest(std::size_t total) {
  return [total](const beast::error_code& ec, std::size_t sent) -> std::size_t {
    return ec || sent >= total ? 0 : total - sent;
  };
}

}  // namespace

struct HttpServer::Transport::Impl {
  explicit Impl(const HttpServer& s)
      : server(s),
        lanes(detail::make_lanes(s.settings().workers, &resume_parked)),
        budget(detail::BodyBudget::make(s.settings().body_budget)),
        heavy(s.settings().heavy_workers, kHeavyThread),
        streams(kStreamThreads, kPumpThread) {}

  // The framework's own lines carry the target the server was set up with.
  std::string_view target() const { return server.settings().log_target; }

  const HttpServer& server;
  // Declared before the io_context: connections destroyed with it still
  // unregister themselves.
  std::mutex mu;
  std::unordered_map<Connection*, std::weak_ptr<Connection>> live;
  struct Pump {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::mutex pumps_mu;
  std::vector<Pump> pumps;
  std::atomic<bool> stopping{false};
  std::atomic<bool> halted{false};

  // The lanes that serve connections, one thread each; `ioc` holds the
  // acceptor and the timers and is run by the thread that calls run(), so
  // that a handler that blocks its lane never holds up an accept.
  std::vector<std::unique_ptr<detail::Lane>> lanes;
  unsigned next_lane = 0;  // the next connection's lane, on the strand only
  net::io_context ioc{1};
  net::strand<net::io_context::executor_type> strand{ioc.get_executor()};
  tcp::acceptor acceptor{strand};
  net::steady_timer grace{strand};
  net::steady_timer retry{strand};
  // Shared by the bodies of all connections; a connection keeps its share
  // until its reply is out.
  std::shared_ptr<detail::BodyBudget> budget;
  // One coarse timer finds connections past their deadline, instead of a
  // timer per read and write; each then expires on its own lane.
  net::steady_timer sweep{strand};
  // Runs the handlers of heavy routes, at most heavy_workers at once; the
  // rest queue here, so that no request worker waits for them. Declared after
  // the io_context: its queued jobs hold work on it and connections.
  detail::NamedPool heavy;
  // Reads the pieces of streamed bodies (see Connection::read_piece).
  detail::NamedPool streams;
  // Stops every context (the lanes and the acceptor's).
  void stop_all();

  void accept();
  void on_accept(detail::Lane& lane, beast::error_code ec, tcp::socket socket);
  void connection_gone(Connection* c);
  void arm_sweep();
  std::vector<std::shared_ptr<Connection>> expired_keep_;  // sweep scratch, used on the strand only
  void start_pump(std::function<void()> body);
  void join_pumps();
  // Lets go of the connections parked on later replies.
  void release_parked();
  bool logs(tm_platform::log::Level level) const { return server.settings().logs(level); }
};

namespace {

struct Connection : std::enable_shared_from_this<Connection> {
  using Impl = HttpServer::Transport::Impl;

  Connection(Impl& t, detail::Lane& lane, tcp::socket socket)
      : t(t), lane(lane), sock(std::move(socket)), peer(peer_text(sock)) {}

  // The far end as "address:port", "[address]:port" for IPv6; once per
  // connection.
  static std::string peer_text(const tcp::socket& s) {
    beast::error_code ec;
    auto ep = s.remote_endpoint(ec);
    if (ec) return {};
    auto a = ep.address();
    return a.is_v6() ? fmt::format("[{}]:{}", a.to_string(), ep.port()) : fmt::format("{}:{}", a.to_string(), ep.port());
  }
  ~Connection() { t.connection_gone(this); }

  Impl& t;
  detail::Lane& lane;  // the context `sock` belongs to
  tcp::socket sock;
  const std::string peer;
  std::atomic<std::int64_t> deadline{0};  // steady ms; 0: none
  // An expiry is on its way to the lane (set by the sweep, cleared there).
  std::atomic<bool> expiry_posted{false};
  // On the lane: the timer of the pending operation ran out and cancelled
  // it; cleared when the next operation is armed.
  bool timed_out = false;
  // The header being read got its one extra period (see on_header).
  bool header_grace = false;
  beast::flat_buffer buf;
  std::optional<http::request_parser<http::empty_body>> hp;
  std::optional<http::request_parser<http::string_body>> bp;
  std::unique_ptr<Request> req;
  std::string original_method;
  unsigned version = 11;
  bool keep_alive = false;
  // Touched by the stop and the deadline sweep from other threads.
  std::atomic<bool> idle{false};
  std::atomic<bool> closing{false};
  std::mutex fd_mu;  // keeps the descriptor open while another thread shuts it down
  bool fd_closed = false;
  bool hook_failed = false;
  bool heavy_reply = false;  // the reply of a heavy route is on its way
  bool body_left = false;  // unread request bytes may still arrive
  detail::BodyBudget::Grant body_share;  // the request's share of the body budget
  std::string out;
  std::string body_out;  // a large sized body, written after `out` without being copied into it
  std::vector<SharedPiece> body_parts;  // or the large body's shared pieces, held until written
  std::vector<net::const_buffer> gather;  // what one reply's write sends, in order
  std::unique_ptr<BodyStream> pending_stream;
  // While a later reply is awaited: the connection keeps itself (no
  // operation of its own is pending); let go when the answer comes or when
  // the transport goes.
  std::shared_ptr<Connection> parked;
  // The streamed body on its way, touched by one side at a time: a stream
  // thread reads it into `piece_out`, then the io side writes that.
  std::unique_ptr<BodyStream> source;
  std::vector<char> piece_in;
  std::string piece_out;
  std::uint64_t streamed = 0;
  bool stream_chunked = false;
  std::size_t piece_size = 4096;
  std::optional<std::uint64_t> stream_length;  // the pending stream's declared length
  char discard[4096];
  std::size_t drained = 0;

  template <class D>
  void arm(D d) {
    timed_out = false;
    deadline.store(now_ms() + std::chrono::duration_cast<std::chrono::milliseconds>(d).count(),
                   std::memory_order_relaxed);
  }
  void disarm() { deadline.store(0, std::memory_order_relaxed); }
  // How long one write may wait for a client that does not read.
  std::chrono::milliseconds send_timeout() const {
    return std::chrono::milliseconds(t.server.settings().send_timeout_ms);
  }
  // On the lane, posted by the sweep once the deadline passed: the pending
  // read or write is cancelled, and its completion decides (it closes the
  // connection, but never once a request has been read whole). Run here
  // rather than on the sweep's thread: an operation that already completed
  // while the lane was busy with another connection still has its
  // completion queued, and a request it read must be answered.
  void expire() {
    expiry_posted.store(false, std::memory_order_relaxed);
    // The operation that was late may have ended meanwhile and a new one begun.
    auto d = deadline.load(std::memory_order_relaxed);
    if (d == 0 || now_ms() <= d) return;
    timed_out = true;
    beast::error_code ec;
    sock.cancel(ec);
  }

  void start() {
    {
      std::lock_guard lock(t.mu);
      t.live.emplace(this, weak_from_this());
    }
    if (t.stopping.load()) return close_now();
    read_header();
  }

  void read_header() {
    hp.emplace();
    hp->header_limit(static_cast<std::uint32_t>(t.server.settings().header_limit));
    hp->body_limit(boost::none);  // the routes decide, once the header is known
    idle = buf.size() == 0;
    // Paired with on_stop (closing first, then idle): either this sees the
    // stop or the stop sees this connection idle.
    if (idle && closing.load()) return close_now();
    wait_header();
  }

  // Reads (on) into the header parser, which keeps what it has taken.
  void wait_header() {
    arm(std::chrono::seconds(t.server.settings().keep_alive_seconds));
    http::async_read_header(sock, buf, *hp, beast::bind_front_handler(&Connection::on_header, shared_from_this()));
  }

  void on_header(beast::error_code ec, std::size_t) {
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
      if (ec == http::error::header_limit) return reply_bare(431);
      if (ec.category() == http::make_error_code(http::error::bad_target).category() && ec != http::error::end_of_stream &&
          ec != http::error::partial_message)
        return reply_bare(400);
      return close_now();
    }
    auto& h = hp->get();
    Headers headers;
    for (const auto& f : h) headers.add(std::string(f.name_string()), std::string(f.value()));
    version = h.version() == 10 ? 10 : 11;
    // Framing we cannot trust ends the connection: its body must never be
    // read as another request.
    if (int refusal = detail::transfer_coding_refusal(headers, version)) return reply_bare(refusal);
    std::string target(h.target());
    if (auto absolute = detail::split_absolute_target(target)) {
      target = std::move(absolute->first);
      headers.remove("Host");
      headers.add("Host", std::move(absolute->second));
    } else if (headers.get_all("Host").size() > 1) {
      return reply_bare(400);
    } else if (!target.starts_with('/') && !(target == "*" && h.method() == http::verb::options)) {
      // Origin form begins with "/", and absolute form is http only: this
      // server speaks no other scheme.
      return reply_bare(400);
    }
    if (auto host = headers.get("Host"); host && !detail::host_port_ok(*host)) return reply_bare(400);
    original_method = std::string(h.method_string());
    req = std::make_unique<Request>(original_method, std::move(target), version, std::move(headers));
    req->set_peer(peer);
    keep_alive = hp->keep_alive() && !closing && !t.stopping.load();
    hook_failed = false;
    try {
      t.server.run_request_hooks(*req);
    } catch (const std::exception& e) {
      TM_ERROR(t.target(), "Request hook failed: {}", e.what());
      hook_failed = true;
    }
    if (hp->is_done()) return process();
    std::uint64_t need = hook_failed ? 0 : t.server.body_need(*req);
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

  void start_body(detail::BodyBudget::Grant share) {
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

  void read_body() {
    // A small body mostly arrives with its header. Parse what is buffered
    // here, as the asynchronous read would, and only go to the socket for
    // the rest: that read posts its completion even when it read nothing,
    // which costs a hand-off between the io threads on every request.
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

  void on_body(beast::error_code ec, std::size_t) {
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

  void process() {
    if (!hook_failed && t.server.is_heavy(*req)) {
      heavy_reply = true;
      // The io threads keep running until the reply has been handed back.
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
      resp = t.server.begin(*req, &later);
    } catch (const std::exception& e) {
      TM_ERROR(t.target(), "Request failed: {}", e.what());
      resp = t.server.fail(500, *req);
    }
    go_on(std::move(resp), std::move(later));
  }

  // Writes the reply once there is one; until then parks the connection on
  // the later reply, to go on in resumed().
  void go_on(std::optional<Response> resp, std::shared_ptr<detail::LaterState> later) {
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
      out = t.server.conclude(*req, std::move(*resp));
    } catch (const std::exception& e) {
      TM_ERROR(t.target(), "Request failed: {}", e.what());
      out = t.server.fail(500, *req);
    }
    log_reply(out.status);
    write_response(std::move(out));
  }

  std::optional<Response> step(std::shared_ptr<detail::LaterState> answered,
                               std::shared_ptr<detail::LaterState>* later) {
    try {
      return t.server.resume(*req, *answered, later);
    } catch (const std::exception& e) {
      TM_ERROR(t.target(), "Request failed: {}", e.what());
      return t.server.fail(500, *req);
    }
  }

  // On the thread that gave the later answer: the rest runs on the
  // connection's lane. Nothing is posted once the transport is gone; a
  // posted step that never runs is dropped with the lane, and while it may
  // still run, the connection keeps itself (`parked`).
  static void wake(const std::weak_ptr<void>& anchor, void* waiter, std::shared_ptr<detail::LaterState> answered) {
    if (auto inbox = std::static_pointer_cast<detail::LaneInbox>(anchor.lock())) inbox->hand_over(waiter, std::move(answered));
  }

  void resumed(std::shared_ptr<detail::LaterState> answered) {
    auto keep = std::move(parked);
    std::shared_ptr<detail::LaterState> later;
    auto resp = step(std::move(answered), &later);
    go_on(std::move(resp), std::move(later));
  }

  void log_reply(int status) {
    if (t.logs(tm_platform::log::Level::Info)) TM_INFO(t.target(), "{} {}: {}", original_method, req->target(), status);
  }

  Response answer() {
    Response resp;
    try {
      resp = hook_failed ? t.server.fail(500, *req) : t.server.respond(*req);
    } catch (const std::exception& e) {
      TM_ERROR(t.target(), "Request failed: {}", e.what());
      resp = t.server.fail(500, *req);
    }
    log_reply(resp.status);
    return resp;
  }

  // A reply to a request that could not be parsed.
  void reply_bare(int status) {
    original_method = "GET";
    req = std::make_unique<Request>("GET", "/", version, Headers{});
    keep_alive = false;
    body_left = true;
    write_response(t.server.fail(status, *req));
  }

  void write_response(Response resp) {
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
    // asynchronous write would hand its completion to another io thread.
    beast::error_code ec;
    // Only on a socket that cannot block (see on_accept).
    std::size_t sent = sock.non_blocking() ? sock.write_some(gather, ec) : 0;
    if (ec == net::error::would_block || ec == net::error::try_again) {
      ec = {};
      sent = 0;
    }
    if (ec || sent >= total) {
      // Run after what is already queued on this io thread, as a completion
      // would, but without waking another thread for it: under load the
      // next request is then often there when its read starts.
      net::defer(lane.ioc, [self = shared_from_this(), ec, sent] { self->on_written(ec, sent); });
      return;
    }
    drop_sent(sent);
    // Each send offers everything left: the default condition caps a send
    // at 64 KiB, and each further send is a hand-off through the io threads.
    net::async_write(sock, gather, send_rest(total - sent),
                     beast::bind_front_handler(&Connection::on_written, shared_from_this()));
  }

  // Takes the first `n` bytes off the gather list.
  void drop_sent(std::size_t n) {
    std::size_t whole = 0;
    while (whole < gather.size() && n >= gather[whole].size()) n -= gather[whole++].size();
    gather.erase(gather.begin(), gather.begin() + static_cast<std::ptrdiff_t>(whole));
    if (n && !gather.empty()) gather.front() += n;
  }

  void on_written(beast::error_code ec, std::size_t) {
    disarm();
    body_out = std::string();  // a large reply's memory goes back at once
    body_parts.clear();        // and shared bytes are let go
    if (heavy_reply) {
      // What the request and its reply freed, off the io threads.
      heavy_reply = false;
      if (const auto& after = t.server.settings().after_heavy_reply) net::post(t.heavy.get_executor(), after);
    }
    if (ec) return close_now();
    if (pending_stream) return start_pump();
    after_reply();
  }

  void after_reply() {
    req.reset();
    bp.reset();
    body_share = {};
    if (keep_alive && !closing && !t.stopping.load()) return read_header();
    graceful_close();
  }

  // Half-close and drain what the client still sends, so that a reply sent
  // before the request's body was read is not lost to a reset.
  void graceful_close() {
    if (!body_left) return close_now();
    beast::error_code ec;
    sock.shutdown(tcp::socket::shutdown_send, ec);
    if (ec) return close_now();
    arm(kDrainTimeout);
    sock.async_read_some(net::buffer(discard), beast::bind_front_handler(&Connection::on_drain, shared_from_this()));
  }

  void on_drain(beast::error_code ec, std::size_t n) {
    drained += n;
    if (ec || drained > kDrainMax) return close_now();
    sock.async_read_some(net::buffer(discard), beast::bind_front_handler(&Connection::on_drain, shared_from_this()));
  }

  // A body cut off part-way: reset the connection, so that the client sees a
  // broken transfer (a plain close would end an HTTP/1.0 body as if whole).
  void abort_now() {
    keep_alive = false;
    beast::error_code ec;
    sock.set_option(net::socket_base::linger(true, 0), ec);
    std::lock_guard lock(fd_mu);
    if (fd_closed) return;
    fd_closed = true;
    sock.close(ec);
  }

  void close_now() {
    std::lock_guard lock(fd_mu);
    if (fd_closed) return;
    fd_closed = true;
    beast::error_code ec;
    sock.shutdown(tcp::socket::shutdown_both, ec);
    sock.close(ec);
  }

  // From the stop: an idle connection sees the end of its stream (a request
  // that raced in is still answered, since only reading is shut); a busy one
  // closes after its reply.
  void on_stop() {
    closing = true;
    std::lock_guard lock(fd_mu);
    if (idle && !fd_closed) tm_platform::shutdown_socket(sock.native_handle(), tm_platform::ShutdownHow::Read);
  }

  // Writes from the pump thread through the io threads; false when the write
  // failed or the server halted.
  bool write_wait(std::string data) {
    auto done = std::make_shared<std::promise<bool>>();
    auto fut = done->get_future();
    auto holder = std::make_shared<std::string>(std::move(data));
    // The connection waits for the pump, so nothing else touches the socket.
    net::post(lane.ioc, [self = shared_from_this(), done, holder] {
      self->arm(self->send_timeout());
      net::async_write(self->sock, net::buffer(*holder), [self, done, holder](beast::error_code ec, std::size_t) {
        self->disarm();
        done->set_value(!ec);
      });
    });
    while (fut.wait_for(std::chrono::milliseconds(100)) == std::future_status::timeout)
      if (t.halted.load()) return false;
    try {
      return fut.get();
    } catch (const std::future_error&) {
      return false;
    }
  }

  void start_pump() {
    if (pending_stream->reads_wait()) return pump_on_thread();
    source = std::move(pending_stream);
    stream_chunked = version == 11 && !stream_length;
    streamed = 0;
    read_next();
  }

  void read_next() {
    net::post(t.streams.get_executor(), [self = shared_from_this()] { self->read_piece(); });
  }

  // On a stream thread: reads what is ready (up to kPiecesPerRead pieces)
  // and hands it to the io side framed for the wire; each piece goes out as
  // a chunk of its own, in one write.
  void read_piece() {
    const std::size_t want = piece_size * kPiecesPerRead;
    std::expected<std::size_t, std::string> got;
    if (stream_chunked) {
      piece_in.resize(want);
      got = source->read(std::span<char>(piece_in.data(), piece_in.size()));
    } else {
      piece_out.resize(want);  // no framing: read straight into what is written
      got = source->read(std::span<char>(piece_out.data(), piece_out.size()));
    }
    const char* failure = nullptr;
    if (!got) {
      TM_ERROR(t.target(), "Streamed body failed: {}", got.error());
      failure = "";
    } else if (stream_length && (*got == 0 ? streamed != *stream_length : *got > *stream_length - streamed)) {
      // A sized body must be exactly as long as its Content-Length said.
      failure = *got == 0 ? "it ended before its length" : "it ran past its length";
      TM_ERROR(t.target(), "Streamed body failed: {}", failure);
    }
    if (failure || *got == 0) {
      source.reset();  // the source is closed once its body has been sent or abandoned
      const bool ok = !failure;
      net::post(lane.ioc, [self = shared_from_this(), ok] { self->end_stream(ok); });
      return;
    }
    streamed += *got;
    if (stream_chunked) {
      piece_out.clear();
      detail::append_pieces(piece_out, std::string_view(piece_in.data(), *got), piece_size, true);
    } else {
      piece_out.resize(*got);
    }
    net::post(lane.ioc, [self = shared_from_this()] { self->write_piece(false); });
  }

  // On the io side: writes `piece_out`, then reads on (or ends the reply
  // after the last chunk). A client that stops reading is cut off by the
  // deadline sweep, as any write.
  void write_piece(bool last) {
    arm(send_timeout());
    net::async_write(sock, net::buffer(piece_out), [self = shared_from_this(), last](beast::error_code ec, std::size_t) {
      self->disarm();
      if (ec) {
        self->source.reset();
        self->drop_stream_buffers();
        return self->abort_now();
      }
      if (!last) return self->read_next();
      self->drop_stream_buffers();
      self->after_reply();
    });
  }

  void end_stream(bool ok) {
    if (!ok) {
      drop_stream_buffers();
      return abort_now();
    }
    if (!stream_chunked) {
      drop_stream_buffers();
      return after_reply();
    }
    piece_out = detail::kLastChunk;
    write_piece(true);
  }

  void drop_stream_buffers() {
    piece_in = std::vector<char>();
    piece_out = std::string();
  }

  // A body whose reads wait for a producer (a pipe another thread fills)
  // would hold a stream thread that long: it is pumped from a thread of its
  // own, which writes through the io side and waits for each write.
  void pump_on_thread() {
    auto self = shared_from_this();
    auto source = std::shared_ptr<BodyStream>(std::move(pending_stream));
    const std::optional<std::uint64_t> length = stream_length;
    const bool chunked = version == 11 && !length;
    const std::size_t piece = piece_size;
    t.start_pump([self, source, chunked, piece, length]() mutable {
      auto work = net::make_work_guard(self->lane.ioc);
      // A read may take several pieces that are ready at once; each still
      // goes out as a chunk of its own, in one write, which saves a round
      // trip through the io threads per piece.
      std::vector<char> block(piece * kPiecesPerRead);
      bool ok = true;
      std::uint64_t sent = 0;
      for (;;) {
        auto got = source->read(std::span<char>(block.data(), block.size()));
        if (!got) {
          TM_ERROR(self->t.target(), "Streamed body failed: {}", got.error());
          ok = false;
          break;
        }
        // A sized body must be exactly as long as its Content-Length said.
        if (length && (*got == 0 ? sent != *length : *got > *length - sent)) {
          TM_ERROR(self->t.target(), "Streamed body failed: {}", *got == 0 ? "it ended before its length" : "it ran past its length");
          ok = false;
          break;
        }
        if (*got == 0) break;
        sent += *got;
        std::string data;
        detail::append_pieces(data, std::string_view(block.data(), *got), piece, chunked);
        if (!self->write_wait(std::move(data))) {
          ok = false;
          break;
        }
      }
      if (ok && chunked) ok = self->write_wait(std::string(detail::kLastChunk));
      source.reset();  // the source is closed once its body has been sent or abandoned
      net::post(self->lane.ioc, [self, ok] {
        if (!ok) return self->abort_now();
        self->after_reply();
      });
    });
  }
};

void resume_parked(void* connection, std::shared_ptr<detail::LaterState> answered) {
  static_cast<Connection*>(connection)->resumed(std::move(answered));
}

}  // namespace

void HttpServer::Transport::Impl::accept() {
  // No strand per connection: its operations form one chain, and the other
  // threads only shut its socket down (see on_stop and expire).
  // Round robin: wrk-like clients open their connections together.
  detail::Lane& lane = *lanes[next_lane++ % lanes.size()];
  acceptor.async_accept(lane.ioc, [this, &lane](beast::error_code ec, tcp::socket socket) {
    on_accept(lane, ec, std::move(socket));
  });
}

void HttpServer::Transport::Impl::on_accept(detail::Lane& lane, beast::error_code ec, tcp::socket socket) {
  if (stopping.load() || ec == net::error::operation_aborted) return;
  if (ec) {
    // Out of descriptors, for instance: wait a little instead of spinning.
    TM_WARN(target(), "Failed to accept a connection: {}", ec.message());
    retry.expires_after(std::chrono::milliseconds(50));
    retry.async_wait([this](beast::error_code e) {
      if (!e && !stopping.load()) accept();
    });
    return;
  }
  beast::error_code opt;
  socket.set_option(tcp::no_delay(true), opt);  // small replies must not wait for the ACK delay
  socket.non_blocking(true, opt);  // a reply's first send is tried in place and must never wait
  // Started on its lane, where everything else it does runs.
  net::post(lane.ioc, [c = std::make_shared<Connection>(*this, lane, std::move(socket))] { c->start(); });
  accept();
}

void HttpServer::Transport::Impl::arm_sweep() {
  sweep.expires_after(kSweepEvery);
  sweep.async_wait([this](beast::error_code ec) {
    if (ec) return;
    auto now = now_ms();
    bool idle_stop;
    // Copies are taken under the lock but dropped after it: dropping the
    // last one runs the connection's destructor, which takes the lock.
    std::vector<std::shared_ptr<Connection>> expired;
    {
      std::lock_guard lock(mu);
      for (auto& [_, w] : live) {
        auto c = w.lock();
        if (!c) continue;
        auto d = c->deadline.load(std::memory_order_relaxed);
        if (d != 0 && now > d) expired.push_back(std::move(c));
        if (c) expired_keep_.push_back(std::move(c));
      }
      idle_stop = stopping.load() && live.empty();
    }
    expired_keep_.clear();
    // Each expires on its own lane, after what that lane has queued.
    for (auto& c : expired)
      if (!c->expiry_posted.exchange(true, std::memory_order_relaxed))
        net::post(c->lane.ioc, [c] { c->expire(); });
    expired.clear();
    if (!idle_stop) arm_sweep();
  });
}

void HttpServer::Transport::Impl::connection_gone(Connection* c) {
  bool last = false;
  {
    std::lock_guard lock(mu);
    live.erase(c);
    last = live.empty();
  }
  if (last && stopping.load() && !halted.load()) net::post(strand, [this] {
      grace.cancel();
      sweep.cancel();
    });
}

void HttpServer::Transport::Impl::release_parked() {
  // Only once no io thread runs: a reply that comes later finds its lane's
  // inbox closed (or gone with the transport). The answers that waited are
  // let go here.
  for (auto& lane : lanes) lane->inbox->close();
  // Connections that wait for a share of the body budget are let go too.
  budget->close();
  std::vector<std::shared_ptr<Connection>> parked;
  {
    std::lock_guard lock(mu);
    for (auto& [_, w] : live)
      if (auto c = w.lock()) parked.push_back(std::move(c));
  }
  for (auto& c : parked) c->parked.reset();
}

void HttpServer::Transport::Impl::start_pump(std::function<void()> body) {
  std::lock_guard lock(pumps_mu);
  std::erase_if(pumps, [](Pump& p) {
    if (!p.done->load()) return false;
    p.thread.join();
    return true;
  });
  auto done = std::make_shared<std::atomic<bool>>(false);
  pumps.push_back({std::thread([body = std::move(body), done] {
                     tm_platform::set_os_thread_name(kPumpThread);
                     body();
                     done->store(true);
                   }),
                   done});
}

void HttpServer::Transport::Impl::join_pumps() {
  std::vector<Pump> all;
  {
    std::lock_guard lock(pumps_mu);
    all.swap(pumps);
  }
  for (auto& p : all) p.thread.join();
}

void HttpServer::Transport::Impl::stop_all() {
  ioc.stop();
  for (auto& lane : lanes) lane->ioc.stop();
}

HttpServer::Transport::Transport(const HttpServer& server) : impl_(std::make_unique<Impl>(server)) {}

HttpServer::Transport::~Transport() {
  auto& t = *impl_;
  t.halted.store(true);
  t.stop_all();
  t.heavy.stop();
  t.heavy.join();
  t.streams.stop();
  t.streams.join();
  t.join_pumps();
  t.release_parked();
}

std::expected<std::uint16_t, std::string> HttpServer::Transport::bind(const std::string& address, std::uint16_t port) {
  beast::error_code ec;
  auto addr = net::ip::make_address(address, ec);
  if (ec) return std::unexpected(fmt::format("invalid address {:?}: {}", address, ec.message()));
  tcp::endpoint ep(addr, port);
  auto& a = impl_->acceptor;
  a.open(ep.protocol(), ec);
  if (!ec) a.set_option(net::socket_base::reuse_address(true), ec);
  if (!ec) a.bind(ep, ec);
  if (!ec) a.listen(net::socket_base::max_listen_connections, ec);
  if (ec) {
    beast::error_code ignored;
    a.close(ignored);
    return std::unexpected(fmt::format("cannot listen on {}:{}: {}", address, port, ec.message()));
  }
  return a.local_endpoint().port();
}

void HttpServer::Transport::run() {
  auto& t = *impl_;
  net::post(t.strand, [&t] {
    if (t.stopping.load()) return;
    t.accept();
    t.arm_sweep();
  });
  auto serve = [&t](net::io_context& ioc, detail::Lane* lane) {
    for (;;) {
      try {
        if (lane) return lane->serve();
        ioc.run();
        return;
      } catch (const std::exception& e) {
        TM_ERROR(t.target(), "Worker failed: {}", e.what());
      }
    }
  };
  // A lane runs until the acceptor's context has ended, which it does once
  // the last connection is gone after a stop (or at once on a halt).
  using Guard = net::executor_work_guard<net::io_context::executor_type>;
  std::vector<Guard> guards;
  for (auto& lane : t.lanes) guards.push_back(net::make_work_guard(lane->ioc));
  std::vector<std::thread> pool;
  for (auto& lane : t.lanes)
    pool.emplace_back([&serve, &lane] {
      tm_platform::set_os_thread_name(kWorkerThread);
      serve(lane->ioc, lane.get());
    });
  // The calling thread accepts and keeps its name (the first thread's is
  // the process's).
  serve(t.ioc, nullptr);
  for (auto& g : guards) g.reset();
  for (auto& th : pool) th.join();
  t.halted.store(true);
  // Heavy requests not yet started are dropped; one that runs is waited for.
  t.heavy.stop();
  t.heavy.join();
  t.streams.stop();
  t.streams.join();
  t.join_pumps();
  // Their clients see the connection close, as after a handler that ran
  // past the grace.
  t.release_parked();
}

void HttpServer::Transport::stop() {
  auto& t = *impl_;
  if (t.stopping.exchange(true)) return;
  net::post(t.strand, [&t] {
    beast::error_code ec;
    t.acceptor.close(ec);
    t.retry.cancel();
    std::vector<std::shared_ptr<Connection>> conns;
    {
      std::lock_guard lock(t.mu);
      for (auto& [_, w] : t.live)
        if (auto c = w.lock()) conns.push_back(std::move(c));
      if (t.live.empty()) {
        t.sweep.cancel();
        return;
      }
    }
    for (auto& c : conns) c->on_stop();
    t.grace.expires_after(std::chrono::seconds(t.server.settings().grace_seconds));
    t.grace.async_wait([&t](beast::error_code e) {
      if (e) return;
      TM_WARN(t.target(), "Requests still in flight after the grace period; stopping anyway.");
      t.halted.store(true);
      t.stop_all();
    });
  });
}

}  // namespace tm_http
