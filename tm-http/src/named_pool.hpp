// A thread pool whose threads are ours, so that they carry an OS name (ps,
// /proc, debuggers): each attaches to the pool and leaves it once the pool
// is stopped.
#pragma once

#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/thread_pool.hpp>

namespace tm_http::detail {

class NamedPool {
 public:
  // Starts `threads` threads named `name` (15 bytes at most).
  NamedPool(unsigned threads, std::string_view name);
  // Stops and joins.
  ~NamedPool();
  NamedPool(const NamedPool&) = delete;
  NamedPool& operator=(const NamedPool&) = delete;

  auto get_executor() { return pool_.get_executor(); }
  // Drops the jobs not yet started. Thread-safe.
  void stop() { pool_.stop(); }
  // Waits for the running jobs and the threads. Not from a pool thread.
  void join();

 private:
  boost::asio::thread_pool pool_;
  std::vector<std::thread> threads_;
};

}  // namespace tm_http::detail
