// The transport: accepts connections on the calling thread and hands each
// to a lane in turn, finds connections past their deadline, and starts,
// stops and joins the lanes, the heavy pool and the stream pumps.
#include "transport.hpp"

#include <chrono>
#include <string_view>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <fmt/format.h>

#include "tm_platform/fatal.hpp"
#include "tm_platform/log.hpp"
#include "connection.hpp"
#include "transport_impl.hpp"

namespace tm_http {
namespace {

using detail::Connection;
namespace net = boost::asio;
namespace beast = boost::beast;
using tcp = net::ip::tcp;

// Threads that read streamed bodies; each read is short (a staging file), so
// a few serve any number of slow readers.
constexpr unsigned kStreamThreads = 2;
constexpr auto kSweepEvery = std::chrono::milliseconds(250);

// OS names of the framework's threads (ps, /proc, debuggers); their panic
// lines keep "<unnamed>".
constexpr std::string_view kWorkerThread = "tm-http-worker";
constexpr std::string_view kHeavyThread = "tm-http-heavy";
constexpr std::string_view kPumpThread = "tm-http-pump";

// Goes on with a connection parked on a later reply once its answer is
// there (on its lane).
void resume_parked(void* connection, std::shared_ptr<detail::LaterState> answered) {
  static_cast<Connection*>(connection)->resumed(std::move(answered));
}

}  // namespace

HttpServer::Transport::Impl::Impl(const HttpServer& s)
    : server(s),
      steps(s),
      lanes(detail::make_lanes(s.settings().workers, &resume_parked)),
      budget(detail::BodyBudget::make(s.settings().body_budget)),
      heavy(s.settings().heavy_workers, kHeavyThread),
      streams(kStreamThreads, kPumpThread) {}

void HttpServer::Transport::Impl::accept() {
  // No strand per connection: its operations form one chain on its lane,
  // and another thread only shuts its reading down at a stop (on_stop).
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
    auto now = detail::now_ms();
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
  // Only once no lane runs: a reply that comes later finds its lane's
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
