// Routes that answer later: the reply goes through catchers, forwards and
// response hooks as a handler's return value does, keeps request order on a
// pipelined connection, and a reply still pending at a stop is written
// within the grace time or dropped harmlessly after it.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "test_catchers.hpp"
#include "tm_http/hook.hpp"
#include "tm_http/http_server.hpp"
#include "tm_http/reply_later.hpp"
#include "tm_http/request.hpp"
#include "tm_http/response.hpp"
#include "tm_http/route.hpp"
#include "tm_platform/log.hpp"
#include "tm_testsupport/running_server.hpp"

namespace {

using namespace std::chrono_literals;
using fwtest::Client;
using fwtest::fetch;
using tm_http::HttpServer;
using tm_http::Outcome;
using tm_http::Reply;
using tm_http::Request;
using tm_http::Response;
using tm_http::Route;

Outcome text(std::string body) { return Outcome::success(Response::sized(200, "text/plain", std::move(body))); }

// Replies that handlers handed over, by name, for the test to complete.
class HeldReplies {
 public:
  void put(std::string name, Reply r) {
    {
      std::lock_guard lock(mu_);
      held_.emplace(std::move(name), std::move(r));
    }
    cv_.notify_all();
  }
  // Waits (within a bound) until the handler of `name` has run.
  std::optional<Reply> take(const std::string& name) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, 10s, [&] { return held_.count(name) > 0; })) return std::nullopt;
    auto node = held_.extract(name);
    return std::move(node.mapped());
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, Reply> held_;
};

// A response hook of the kind the server attaches after the security one.
class TagHook final : public tm_http::Hook {
 public:
  std::string_view name() const override { return "tag"; }
  void on_response(const Request& req, Response& resp) override {
    resp.headers.set("X-Tag", std::string(req.path()));
  }
};

struct LaterFixture : ::testing::Test {
  explicit LaterFixture(tm_http::ServerSettings s = fwtest::test_settings())
      : server(std::make_unique<HttpServer>(s)) {
    fwtest::register_test_catchers(*server, "/api");
    server->attach(std::make_shared<TagHook>());
    auto hold = [this](Request& r, Reply reply) { held.put(std::string(*r.param("name")), std::move(reply)); };
    EXPECT_TRUE(server->mount("/", {
        Route("GET", "/held/<name>", hold),
        Route("GET", "/api/held/<name>", hold),
        // Answered before the handler returns.
        Route("GET", "/at-once/<name>", [](Request& r, Reply reply) {
          reply.complete(text("at once " + std::string(*r.param("name"))));
        }),
        // Let go unanswered, or thrown out of.
        Route("GET", "/dropped", [](Request&, Reply) {}),
        Route("GET", "/throws", [](Request&, Reply) { throw std::runtime_error("handler broke"); }),
        // A later forward tries the next route, here a plain one.
        Route("GET", "/chain", [this](Request&, Reply reply) { held.put("chain", std::move(reply)); }).ranked(1),
        Route("GET", "/chain", [](Request&) { return text("second route"); }).ranked(2),
    }));
  }

  std::unique_ptr<HttpServer> server;
  HeldReplies held;
};

TEST_F(LaterFixture, PipelinedRepliesKeepRequestOrderWhenTheLaterOneIsAnsweredFirst) {
  fwtest::Running run(*server);
  Client c(run.port());
  // The first waits for the test; the second and third would be answered at
  // once, but their replies must follow the first one's.
  ASSERT_TRUE(c.send("GET /held/a HTTP/1.1\r\n\r\nGET /at-once/b HTTP/1.1\r\n\r\nGET /hello-nobody HTTP/1.1\r\n\r\n"));
  auto a = held.take("a");
  ASSERT_TRUE(a);
  // Answered from a thread of the test's own, as the datastore's would.
  std::thread([r = std::move(*a)]() mutable { r.complete(text("first")); }).join();
  auto r1 = c.read();
  auto r2 = c.read();
  auto r3 = c.read();
  ASSERT_TRUE(r1 && r2 && r3);
  EXPECT_EQ(r1->body, "first");
  EXPECT_EQ(r2->body, "at once b");
  EXPECT_EQ(r3->status, 404);
  // The connection stays usable for another later reply.
  ASSERT_TRUE(c.send("GET /held/c HTTP/1.1\r\n\r\n"));
  auto later = held.take("c");
  ASSERT_TRUE(later);
  later->complete(text("again"));
  auto r4 = c.read();
  ASSERT_TRUE(r4);
  EXPECT_EQ(r4->body, "again");
  EXPECT_EQ(r4->headers.get("Content-Length"), "5");
  EXPECT_FALSE(r4->headers.contains("Connection"));
}

// One request thread: its connections all live on it. Those that wait for
// a later answer hold it up for none of the others, and each answer, given
// from another thread in any order, reaches its own connection.
struct OneWorker : LaterFixture {
  static tm_http::ServerSettings one() {
    auto s = fwtest::test_settings();
    s.workers = 1;
    return s;
  }
  OneWorker() : LaterFixture(one()) {}
};

TEST_F(OneWorker, ParkedConnectionsHoldUpNoOtherAndEachGetsItsOwnAnswer) {
  fwtest::Running run(*server);
  constexpr int kParked = 6;
  std::vector<std::unique_ptr<Client>> waiting;
  for (int i = 0; i < kParked; ++i) {
    waiting.push_back(std::make_unique<Client>(run.port()));
    ASSERT_TRUE(waiting.back()->send("GET /held/p" + std::to_string(i) + " HTTP/1.1\r\n\r\n"));
  }
  std::vector<Reply> replies;
  for (int i = 0; i < kParked; ++i) {
    auto r = held.take("p" + std::to_string(i));
    ASSERT_TRUE(r) << i;
    replies.push_back(std::move(*r));
  }
  // Meanwhile the one thread serves a new connection, twice over.
  Client other(run.port());
  for (int round = 0; round < 2; ++round) {
    ASSERT_TRUE(other.send("GET /at-once/x HTTP/1.1\r\n\r\n"));
    auto r = other.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "at once x");
  }
  // Answered backwards, from a thread of the test's own.
  std::thread([&] {
    for (int i = kParked - 1; i >= 0; --i) replies[i].complete(text("answer " + std::to_string(i)));
  }).join();
  for (int i = 0; i < kParked; ++i) {
    auto r = waiting[i]->read();
    ASSERT_TRUE(r) << i;
    EXPECT_EQ(r->body, "answer " + std::to_string(i));
  }
}

TEST_F(LaterFixture, LaterRepliesGoThroughCatchersForwardsAndResponseHooks) {
  fwtest::Running run(*server);
  tm_platform::log::ScopedCapture capture;
  struct Case {
    const char* target;
    const char* name;  // the held reply to complete, or "" when none is held
    std::function<void(Reply&)> complete;
    int status;
    std::string body;  // "" when only the status counts
  };
  const std::vector<Case> cases = {
      {"/held/ok", "ok", [](Reply& r) { r.complete(text("done")); }, 200, "done"},
      {"/api/held/bad", "bad", [](Reply& r) { r.complete(Outcome::error(422)); }, 422,
       "{\"message\":\"Unprocessable Entity\"}"},
      {"/held/made", "made", [](Reply& r) { r.complete_with([] { return text("made on a worker"); }); }, 200,
       "made on a worker"},
      {"/held/made-throws", "made-throws",
       [](Reply& r) { r.complete_with([]() -> Outcome { throw std::runtime_error("maker broke"); }); }, 500, ""},
      {"/chain", "chain", [](Reply& r) { r.complete(Outcome::forward(404)); }, 200, "second route"},
      {"/held/twice", "twice",
       [](Reply& r) {
         r.complete(text("the first answer"));
         r.complete(text("ignored"));
       },
       200, "the first answer"},
      {"/dropped", "", nullptr, 500, ""},
      {"/throws", "", nullptr, 500, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    Client client(run.port());
    ASSERT_TRUE(client.send(std::string("GET ") + c.target + " HTTP/1.1\r\n\r\n"));
    if (*c.name) {
      auto r = held.take(c.name);
      ASSERT_TRUE(r);
      c.complete(*r);
    }
    auto reply = client.read();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, c.status);
    if (!c.body.empty()) {
      EXPECT_EQ(reply->body, c.body);
    }
    EXPECT_EQ(reply->headers.get("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(reply->headers.get("X-Tag"), std::string(c.target));
  }
  EXPECT_EQ(capture.sink().count("A later reply failed: maker broke"), 1u);
  EXPECT_EQ(capture.sink().count("A handler let its reply go unanswered"), 2u);  // dropped, and thrown out of
  EXPECT_EQ(capture.sink().count("Handler /throws failed: handler broke"), 1u);
}

TEST_F(LaterFixture, HandleWaitsForALaterReplyWithoutASocket) {
  Request req("GET", "/api/held/x", 11, {});
  std::optional<Response> resp;
  std::thread caller([&] { resp = server->handle(req); });
  auto r = held.take("x");
  ASSERT_TRUE(r);
  r->complete(Outcome::error(400));
  caller.join();
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->status, 400);
  EXPECT_EQ(resp->body, "{\"message\":\"Bad Request\"}");
  EXPECT_EQ(resp->headers.get("X-Tag"), "/api/held/x");
}

TEST_F(LaterFixture, AReplyPendingAtAStopIsWrittenWithinTheGrace) {
  fwtest::Running run(*server);
  Client c(run.port());
  ASSERT_TRUE(c.send("GET /held/a HTTP/1.1\r\n\r\n"));
  auto a = held.take("a");
  ASSERT_TRUE(a);
  server->stop();
  a->complete(text("in time"));
  auto r = c.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "in time");
  EXPECT_EQ(r->headers.get("Connection"), "close");
  EXPECT_TRUE(c.closed_by_server());
  run.stop_and_join();
}

struct ShortGrace : LaterFixture {
  static tm_http::ServerSettings settings() {
    auto s = fwtest::test_settings();
    s.grace_seconds = 1;
    return s;
  }
  ShortGrace() : LaterFixture(settings()) {}
};

TEST_F(ShortGrace, AReplyNeverGivenEndsWithTheGraceAndALateAnswerFindsNoServer) {
  std::optional<Reply> a, b;
  {
    fwtest::Running run(*server);
    Client c(run.port());
    ASSERT_TRUE(c.send("GET /held/a HTTP/1.1\r\n\r\n"));
    a = held.take("a");
    ASSERT_TRUE(a);
    Client d(run.port());
    ASSERT_TRUE(d.send("GET /held/b HTTP/1.1\r\n\r\n"));
    b = held.take("b");
    ASSERT_TRUE(b);
    run.stop_and_join();  // returns once the grace is over
    EXPECT_FALSE(c.read());
  }
  // One answered after the server stopped, the other after it is gone.
  a->complete(text("too late"));
  server.reset();
  b->complete(text("far too late"));
  b.reset();
  a.reset();
}

}  // namespace
