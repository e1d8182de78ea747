// Heavy routes run on their own bounded pool: while every heavy slot is
// taken and more heavy requests wait, short requests are still answered.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "tm_http/error_page.hpp"
#include "tm_http/headers.hpp"
#include "tm_http/hook.hpp"
#include "tm_http/http_server.hpp"
#include "tm_http/http_status.hpp"
#include "tm_http/limits.hpp"
#include "tm_http/managed_state.hpp"
#include "tm_http/request.hpp"
#include "tm_http/response.hpp"
#include "tm_http/route.hpp"
#include "tm_testsupport/gate.hpp"
#include "tm_testsupport/running_server.hpp"

namespace {

using fwtest::Gate;

using namespace tm_http;
using namespace std::chrono_literals;
using fwtest::fetch;

TEST(HeavyRoutes, ShortRequestsAreAnsweredWhileHeavyOnesFillTheirBoundAndMoreWait) {
  auto s = fwtest::test_settings();
  s.workers = 2;
  s.heavy_workers = 1;
  HttpServer server(s);
  Gate gate;
  ASSERT_TRUE(server.mount("/", {Route("GET", "/slow",
                                       [&gate](Request&) {
                                         gate.pass();
                                         return Outcome::success(Response::sized(200, "text/plain", "slow"));
                                       })
                                     .heavy_work(),
                                 Route("GET", "/fast", [](Request&) {
                                   return Outcome::success(Response::sized(200, "text/plain", "fast"));
                                 })}));
  fwtest::Running run(server);

  // More heavy requests than request workers: without the pool they would
  // hold both workers and the short request below would never be read.
  constexpr int kHeavy = 4;
  std::vector<std::optional<fwtest::Reply>> slow(kHeavy);
  std::vector<std::thread> clients;
  for (int i = 0; i < kHeavy; ++i)
    clients.emplace_back([&, i] { slow[i] = fetch(run.port(), "GET /slow HTTP/1.1\r\n\r\n"); });
  ASSERT_TRUE(gate.wait_inside(1));

  for (int i = 0; i < 3; ++i) {
    auto fast = fetch(run.port(), "GET /fast HTTP/1.1\r\n\r\n");
    ASSERT_TRUE(fast);
    EXPECT_EQ(fast->status, 200);
    EXPECT_EQ(fast->body, "fast");
  }
  {
    std::lock_guard lock(gate.mu);
    EXPECT_EQ(gate.inside, 1);  // the others wait for the one slot
  }

  gate.release();
  for (auto& c : clients) c.join();
  for (const auto& r : slow) {
    ASSERT_TRUE(r);  // waited, never refused
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, "slow");
  }
  EXPECT_EQ(gate.most_inside, 1);
}

TEST(HeavyRoutes, AHeavyRouteReachedByHeadAnswersWithoutItsBody) {
  HttpServer server(fwtest::test_settings());
  ASSERT_TRUE(server.mount("/", {Route("GET", "/slow", [](Request&) {
                                   return Outcome::success(Response::sized(200, "text/plain", "slow"));
                                 }).heavy_work()}));
  fwtest::Running run(server);
  auto r = fetch(run.port(), "HEAD /slow HTTP/1.1\r\n\r\n", true);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->headers.get("Content-Length"), "4");
  EXPECT_TRUE(r->body.empty());
}

}  // namespace
