// The framework's threads carry their OS names while the server runs, and
// none is left once run() has returned (and their exits have ended).
#include <algorithm>
#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "tm_http/http_server.hpp"
#include "tm_platform/fatal.hpp"
#include "tm_testsupport/thread_names.hpp"

namespace tm_http {
namespace {

long threads_named(std::string_view name) {
  auto names = tm_platform::os_thread_names();
  return std::count(names.begin(), names.end(), std::string(name));
}

TEST(ThreadNames, WorkersAndHeavyPoolAreNamedAndJoined) {
  ServerSettings s;
  s.port = 0;
  s.workers = 3;
  s.heavy_workers = 2;
  s.stop_on_signals = false;
  HttpServer server(s);
  ASSERT_TRUE(server.ignite().has_value());
  std::thread runner([&] { server.run(); });
  // Each thread names itself as it starts: wait for that, within a bound.
  bool named = false;
  for (int i = 0; i < 5000 && !named; ++i) {
    named = threads_named("tm-http-worker") == 3 && threads_named("tm-http-heavy") == 2;
    if (!named) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  server.stop();
  runner.join();
  // One thread a worker; the calling thread accepts under its own name.
  EXPECT_TRUE(named) << "workers: " << threads_named("tm-http-worker") << ", heavy: " << threads_named("tm-http-heavy");
  // Joined by run() and the server; the OS lists a joined thread for a
  // moment longer, while its exit ends.
  EXPECT_TRUE(tm_testsupport::wait_for_threads_named("tm-http-worker", 0)) << threads_named("tm-http-worker");
  EXPECT_TRUE(tm_testsupport::wait_for_threads_named("tm-http-heavy", 0)) << threads_named("tm-http-heavy");
}

}  // namespace
}  // namespace tm_http
