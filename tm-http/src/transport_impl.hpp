// The transport's shared parts: the lanes, the acceptor and its timers, the
// heavy pool and the stream pool, the body budget and the live connections.
// Internal to the framework's transport files.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include "body_budget.hpp"
#include "lane.hpp"
#include "named_pool.hpp"
#include "request_steps.hpp"
#include "transport.hpp"

namespace tm_http {
namespace detail {
struct Connection;
}

struct HttpServer::Transport::Impl {
  explicit Impl(const HttpServer& s);

  // The framework's own lines carry the target the server was set up with.
  std::string_view target() const { return server.settings().log_target; }

  const HttpServer& server;
  const detail::RequestSteps steps;
  // Declared before the io_context: connections destroyed with it still
  // unregister themselves.
  std::mutex mu;
  std::unordered_map<detail::Connection*, std::weak_ptr<detail::Connection>> live;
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
  boost::asio::io_context ioc{1};
  boost::asio::strand<boost::asio::io_context::executor_type> strand{ioc.get_executor()};
  boost::asio::ip::tcp::acceptor acceptor{strand};
  boost::asio::steady_timer grace{strand};
  boost::asio::steady_timer retry{strand};
  // Shared by the bodies of all connections; a connection keeps its share
  // until its reply is out.
  std::shared_ptr<detail::BodyBudget> budget;
  // One coarse timer finds connections past their deadline, instead of a
  // timer per read and write; each then expires on its own lane.
  boost::asio::steady_timer sweep{strand};
  // Runs the handlers of heavy routes, at most heavy_workers at once; the
  // rest queue here, so that no request worker waits for them. Declared after
  // the io_context: its queued jobs hold work on it and connections.
  detail::NamedPool heavy;
  // Reads the pieces of streamed bodies (see Connection::read_piece).
  detail::NamedPool streams;
  // Stops every context (the lanes and the acceptor's).
  void stop_all();

  void accept();
  void on_accept(detail::Lane& lane, boost::system::error_code ec, boost::asio::ip::tcp::socket socket);
  void connection_gone(detail::Connection* c);
  void arm_sweep();
  std::vector<std::shared_ptr<detail::Connection>> expired_keep_;  // sweep scratch, used on the strand only
  void start_pump(std::function<void()> body);
  void join_pumps();
  // Lets go of the connections parked on later replies.
  void release_parked();
  bool logs(tm_platform::log::Level level) const { return server.settings().logs(level); }
};

}  // namespace tm_http
