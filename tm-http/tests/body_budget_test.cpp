// The body budget: its rule on its own (shares fit or wait in arrival
// order, a body larger than the whole budget goes alone, a share given back
// lets the next waiters in, a closed budget drops its waiters), then a
// server whose requests wait for their share before their bodies are read.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <thread>
#include <vector>

#include "body_budget.hpp"
#include "tm_http/http_server.hpp"
#include "tm_http/reply_later.hpp"
#include "tm_http/request.hpp"
#include "tm_http/response.hpp"
#include "tm_http/route.hpp"
#include "tm_testsupport/running_server.hpp"

namespace {

using namespace std::chrono_literals;
using tm_http::detail::BodyBudget;

// Records which waiters got their turn, keeping their grants.
struct Turns {
  std::vector<std::string> order;
  std::vector<BodyBudget::Grant> grants;
  BodyBudget::Waiter waiter(std::string name) {
    return [this, name](BodyBudget::Grant g) {
      order.push_back(name);
      grants.push_back(std::move(g));
    };
  }
  // Gives back every grant held so far (a waiter let in meanwhile keeps
  // its own).
  void give_back() {
    auto back = std::exchange(grants, {});
    back.clear();
  }
};

TEST(BodyBudget, SharesFitOrWaitInArrivalOrderAndALargeBodyGoesAlone) {
  auto budget = BodyBudget::make(100);
  Turns turns;
  auto a = budget->take_or_wait(60, turns.waiter("a"));
  ASSERT_TRUE(a);
  auto b = budget->take_or_wait(40, turns.waiter("b"));
  ASSERT_TRUE(b) << "60 + 40 fits exactly";
  EXPECT_FALSE(budget->take_or_wait(1, turns.waiter("c")));
  // Larger than the whole budget: it waits for every share to come back.
  EXPECT_FALSE(budget->take_or_wait(500, turns.waiter("big")));
  // Small enough to fit once `a` is back, but behind `big`: not passed.
  EXPECT_FALSE(budget->take_or_wait(10, turns.waiter("d")));

  *a = {};
  EXPECT_EQ(turns.order, (std::vector<std::string>{"c"})) << "`big` still waits for `b`, so `d` does too";
  *b = {};
  EXPECT_EQ(turns.order, (std::vector<std::string>{"c"})) << "`c` still holds its share";
  turns.give_back();  // `c`
  EXPECT_EQ(turns.order, (std::vector<std::string>{"c", "big"}));
  turns.give_back();  // `big`
  EXPECT_EQ(turns.order, (std::vector<std::string>{"c", "big", "d"}));
}

TEST(BodyBudget, UnboundedZeroAndClosedBudgetsGrantAtOnceAndAClosedOneDropsItsWaiters) {
  auto unbounded = BodyBudget::make(0);
  auto huge = unbounded->take_or_wait(std::uint64_t{1} << 40, nullptr);
  EXPECT_TRUE(huge && unbounded->take_or_wait(std::uint64_t{1} << 40, nullptr));
  EXPECT_EQ(unbounded->share_for_unknown_length(12345), 12345u);

  auto budget = BodyBudget::make(100);
  EXPECT_EQ(budget->share_for_unknown_length(1'000'000), 100u) << "an unknown length takes the whole budget at most";
  EXPECT_EQ(budget->share_for_unknown_length(30), 30u);
  auto held = budget->take_or_wait(100, nullptr);
  ASSERT_TRUE(held);
  auto alive = std::make_shared<int>(0);
  std::weak_ptr<int> watch = alive;
  bool called = false;
  EXPECT_FALSE(budget->take_or_wait(10, [keep = std::move(alive), &called](BodyBudget::Grant) { called = true; }));
  budget->close();
  EXPECT_TRUE(watch.expired()) << "the waiter (and what it holds) is let go at the close";
  EXPECT_TRUE(budget->take_or_wait(100, nullptr)) << "granted at once after the close";
  *held = {};
  EXPECT_FALSE(called);
}

// Requests whose handlers hold their replies until the test answers them;
// each notes how many others were held when it began.
class Holder {
 public:
  void hold(std::string name, std::size_t body, tm_http::Reply r) {
    std::lock_guard lock(mu_);
    held_before_[name] = static_cast<int>(held_.size());
    body_size_[name] = body;
    held_.emplace(std::move(name), std::move(r));
    cv_.notify_all();
  }
  // Waits (within a bound) until `name`, or any handler when empty, holds
  // its reply; answers it unless `keep`. The name, or empty after the bound.
  std::string answer(const std::string& name = "", bool keep = false) {
    std::unique_lock lock(mu_);
    auto found = [&] { return name.empty() ? !held_.empty() : held_.count(name) > 0; };
    if (!cv_.wait_for(lock, 10s, found)) return "";
    if (keep) return name;
    auto node = held_.extract(name.empty() ? held_.begin()->first : name);
    lock.unlock();
    node.mapped().complete(tm_http::Outcome::success(tm_http::Response::sized(200, "text/plain", "done " + node.key())));
    return node.key();
  }
  int held_before(const std::string& name) {
    std::lock_guard lock(mu_);
    return held_before_.at(name);
  }
  std::size_t body_size(const std::string& name) {
    std::lock_guard lock(mu_);
    return body_size_.at(name);
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, tm_http::Reply> held_;
  std::map<std::string, int> held_before_;
  std::map<std::string, std::size_t> body_size_;
};

std::string post(const std::string& name, const std::string& fields) {
  return "POST /hold/" + name + " HTTP/1.1\r\nContent-Type: application/json\r\n" + fields + "\r\n";
}

TEST(BodyBudgetServer, BodiesBeyondTheBudgetWaitBeforeTheyAreReadAndThenSucceed) {
  auto s = fwtest::test_settings();
  s.body_budget = 100;
  s.limits.set("json", 10'000);
  // One lane: what arrives first is read first, so a request answered after
  // the others were sent shows that they were looked at.
  s.workers = 1;
  tm_http::HttpServer server(s);
  Holder holder;
  ASSERT_TRUE(server.mount("/", {tm_http::Route("POST", "/hold/<name>", [&](tm_http::Request& r, tm_http::Reply reply) {
                                   auto body = r.body("json");
                                   holder.hold(std::string(*r.param("name")), body ? body->size() : 0, std::move(reply));
                                 }).reading("json"),
                                 tm_http::Route("GET", "/ping", [](tm_http::Request&) {
                                   return tm_http::Outcome::success(tm_http::Response::sized(200, "text/plain", "pong"));
                                 })}));
  fwtest::Running run(server);

  // `a` holds 80 of the 100 bytes until it is answered.
  fwtest::Client a(run.port());
  ASSERT_TRUE(a.send(post("a", "Content-Length: 80\r\n") + std::string(80, ' ')));
  ASSERT_EQ(holder.answer("a", /*keep=*/true), "a");

  // None of these fits beside it, nor beside each other: a body announced
  // with 100-continue, a chunked one (it takes its limit, up to the whole
  // budget) and one larger than the whole budget.
  std::atomic<bool> a_answered{false};
  std::optional<fwtest::Reply> b_reply;
  bool continued_early = false;
  fwtest::Client b(run.port()), c(run.port()), d(run.port()), ping(run.port());
  ASSERT_TRUE(b.send(post("b", "Content-Length: 80\r\nExpect: 100-continue\r\n")));
  std::thread b_client([&] {
    auto go = b.read();
    if (!go || go->status != 100) return;
    continued_early = !a_answered.load();
    if (b.send(std::string(80, ' '))) b_reply = b.read();
  });
  ASSERT_TRUE(c.send(post("c", "Transfer-Encoding: chunked\r\n") + "1e\r\n" + std::string(30, ' ') + "\r\n0\r\n\r\n"));
  ASSERT_TRUE(d.send(post("d", "Content-Length: 500\r\n") + std::string(500, ' ')));
  ASSERT_TRUE(ping.send("GET /ping HTTP/1.1\r\n\r\n"));
  ASSERT_TRUE(ping.read());

  a_answered = true;
  ASSERT_EQ(holder.answer("a"), "a");
  std::vector<std::string> turns;
  for (int i = 0; i < 3; ++i) {
    auto name = holder.answer();
    ASSERT_FALSE(name.empty()) << "a request waiting for its share never got it";
    EXPECT_EQ(holder.held_before(name), 0) << name << " was read while another body was held";
    turns.push_back(name);
  }
  b_client.join();
  std::sort(turns.begin(), turns.end());
  EXPECT_EQ(turns, (std::vector<std::string>{"b", "c", "d"}));
  EXPECT_FALSE(continued_early) << "100-continue was sent before the body had its share";
  ASSERT_TRUE(b_reply);
  EXPECT_EQ(b_reply->body, "done b");
  for (auto [client, name] : {std::pair{&a, "a"}, std::pair{&c, "c"}, std::pair{&d, "d"}}) {
    auto r = client->read();
    ASSERT_TRUE(r) << name;
    EXPECT_EQ(r->body, std::string("done ") + name);
  }
  EXPECT_EQ(holder.body_size("b"), 80u);
  EXPECT_EQ(holder.body_size("c"), 30u);
  EXPECT_EQ(holder.body_size("d"), 500u);
}

}  // namespace
