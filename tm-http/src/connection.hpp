// One connection from its accept to its close, on one lane: the header is
// read asynchronously (an idle kept connection pins no thread), the body
// within the largest limit the reachable routes declare and once it has its
// share of the body budget, and the handler runs on the lane's thread (a
// heavy route's on the heavy pool). A route that answers later parks the
// connection until the answer comes back through the lane's inbox, so the
// lane serves its other connections meanwhile. Timers are deadlines that
// the transport's sweep finds late; each expires on the lane, and none
// closes a connection whose request was read whole before it is answered.
// Internal to the framework's transport files.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include "tm_http/request.hpp"
#include "tm_http/response.hpp"
#include "body_budget.hpp"
#include "lane.hpp"
#include "later_state.hpp"
#include "transport_impl.hpp"

namespace tm_http::detail {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;

// The steady clock in ms, as deadlines hold it.
inline std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

struct Connection : std::enable_shared_from_this<Connection> {
  using Impl = HttpServer::Transport::Impl;

  Connection(Impl& t, detail::Lane& lane, tcp::socket socket)
      : t(t), lane(lane), sock(std::move(socket)), peer(peer_text(sock)) {}

  // The far end as "address:port", "[address]:port" for IPv6; once per
  // connection.
  static std::string peer_text(const tcp::socket& s);
  ~Connection();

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
  // Touched by the stop from another thread.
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
  // thread reads it into `piece_out`, then the lane writes that.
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
  void expire();

  void start();

  void read_header();

  // Reads (on) into the header parser, which keeps what it has taken.
  void wait_header();

  void on_header(beast::error_code ec, std::size_t);

  void start_body(detail::BodyBudget::Grant share);

  void read_body();

  void on_body(beast::error_code ec, std::size_t);

  void process();

  // Writes the reply once there is one; until then parks the connection on
  // the later reply, to go on in resumed().
  void go_on(std::optional<Response> resp, std::shared_ptr<detail::LaterState> later);

  std::optional<Response> step(std::shared_ptr<detail::LaterState> answered,
                               std::shared_ptr<detail::LaterState>* later);

  // On the thread that gave the later answer: the rest runs on the
  // connection's lane. Nothing is posted once the transport is gone; a
  // posted step that never runs is dropped with the lane, and while it may
  // still run, the connection keeps itself (`parked`).
  static void wake(const std::weak_ptr<void>& anchor, void* waiter, std::shared_ptr<detail::LaterState> answered);

  void resumed(std::shared_ptr<detail::LaterState> answered);

  void log_reply(int status);

  Response answer();

  // A reply to a request that could not be parsed; `why` reaches the
  // catcher as the request's refusal.
  void reply_bare(int status, std::string why);

  void write_response(Response resp);

  // Takes the first `n` bytes off the gather list.
  void drop_sent(std::size_t n);

  void on_written(beast::error_code ec, std::size_t);

  void after_reply();

  // Half-close and drain what the client still sends, so that a reply sent
  // before the request's body was read is not lost to a reset.
  void graceful_close();

  void on_drain(beast::error_code ec, std::size_t n);

  // A body cut off part-way: reset the connection, so that the client sees a
  // broken transfer (a plain close would end an HTTP/1.0 body as if whole).
  void abort_now();

  void close_now();

  // From the stop: an idle connection sees the end of its stream (a request
  // that raced in is still answered, since only reading is shut); a busy one
  // closes after its reply.
  void on_stop();

  // Writes from the pump thread through the lane; false when the write
  // failed or the server halted.
  bool write_wait(std::string data);

  void start_pump();

  void read_next();

  // On a stream thread: reads what is ready (up to kPiecesPerRead pieces)
  // and hands it to the lane framed for the wire; each piece goes out as
  // a chunk of its own, in one write.
  void read_piece();

  // On the lane: writes `piece_out`, then reads on (or ends the reply
  // after the last chunk). A client that stops reading is cut off by the
  // deadline sweep, as any write.
  void write_piece(bool last);

  void end_stream(bool ok);

  void drop_stream_buffers();

  // A body whose reads wait for a producer (a pipe another thread fills)
  // would hold a stream thread that long: it is pumped from a thread of its
  // own, which writes through the lane and waits for each write.
  void pump_on_thread();
};

}  // namespace tm_http::detail
