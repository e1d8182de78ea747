// The server over loopback sockets: keep-alive, idle connections, HEAD,
// bodiless statuses, sized and streamed bodies, body limits, stop.
#include <gtest/gtest.h>

#include <regex>

#include <atomic>
#include <csignal>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tm_testsupport/running_server.hpp"
#include "tm_platform/log.hpp"
#include "test_catchers.hpp"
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

namespace {

using namespace tm_http;
using namespace std::chrono_literals;
using fwtest::Client;
using fwtest::fetch;

// Gives `pieces` pieces of `piece` bytes each, then the end.
class CountingStream : public BodyStream {
 public:
  // `destroyed` may be null, and then nothing is counted. It is a borrowed pointer, so the counter
  // has to outlive the stream.
  CountingStream(int pieces, std::size_t piece, std::atomic<int>* destroyed) : left_(pieces), piece_(piece), destroyed_(destroyed) {}
  // The count goes up when the server lets go of the stream, read to its end or not, which is how
  // a test sees that a dropped source was released.
  ~CountingStream() override {
    if (destroyed_) ++*destroyed_;
  }
  // Returning 0 means the end. A piece counts as used even when `buf` is smaller than it: with a
  // piece of 1000 and a buffer of 600, 600 bytes go out and the other 400 are not made up later.
  // The tests' totals therefore need a buffer of at least one piece.
  std::expected<std::size_t, std::string> read(std::span<char> buf) override {
    if (left_ == 0) return 0;
    --left_;
    std::size_t n = std::min(piece_, buf.size());
    // `sent_` runs on across calls, so the pattern does not restart with each piece. With pieces
    // of 1000 bytes the second one begins at 1000 % 26 = 12, the letter 'm'.
    for (std::size_t i = 0; i < n; ++i) buf[i] = static_cast<char>('a' + (sent_++ % 26));
    return n;
  }

 private:
  int left_;
  std::size_t piece_;
  std::size_t sent_ = 0;
  std::atomic<int>* destroyed_;
};

// One piece, then a failure.
class FailingStream : public BodyStream {
 public:
  // The first read succeeds so that the failure comes once the body is under way. It writes to
  // `buf[0]` without looking at the size, so the buffer must not be empty.
  std::expected<std::size_t, std::string> read(std::span<char> buf) override {
    if (gave_) return std::unexpected(std::string("source broke"));
    gave_ = true;
    buf[0] = 'x';
    return 1;
  }

 private:
  bool gave_ = false;
};

// The same bytes as a CountingStream gives over all its reads: `letters(pieces * 1000)` is the
// whole expected body. As 1000 is not a multiple of 26, a lost, repeated or swapped piece changes
// the text.
std::string letters(std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s.push_back(static_cast<char>('a' + i % 26));
  return s;
}

// Each test gets a fresh fixture, so the counter and the flag start from zero. Routes are mounted
// in the constructor, before a test starts the server with `Running`; the handlers that need
// fixture members reach them through `this`.
struct ServerFixture : ::testing::Test {
  ServerFixture() : server(settings()) {
    fwtest::register_test_catchers(server, "/api");
    // The returned handler captures status and body by value, because it is called long after this
    // call's arguments are gone.
    auto plain = [](int status, std::string body) {
      return [status, body](Request&) { return Outcome::success(Response::sized(status, "text/plain", body)); };
    };
    // EXPECT and not ASSERT: gtest's fatal assertions return from the enclosing function, which
    // does not compile in a constructor.
    EXPECT_TRUE(server.mount("/", {
        Route{"GET", "/hello", plain(200, "hello")},
        Route{"GET", "/not-modified", plain(304, "must not be sent")},
        Route{"GET", "/no-content", plain(204, "must not be sent")},
        Route{"GET", "/stream/<pieces>", [this](Request& r) {
                int pieces = std::stoi(std::string(*r.param("pieces")));
                return Outcome::success(Response::streamed(200, "application/json",
                                                           std::make_unique<CountingStream>(pieces, 1000, &destroyed)));
              }},
        Route{"GET", "/sized-stream/<pieces>/<declared>", [this](Request& r) {
                // The number of pieces and the declared length come separately from the path, so a
                // test can make them disagree: `/sized-stream/2/2500` promises 2500 bytes and
                // yields 2000.
                int pieces = std::stoi(std::string(*r.param("pieces")));
                auto declared = std::stoull(std::string(*r.param("declared")));
                return Outcome::success(Response::streamed_sized(
                    200, "application/json", declared, std::make_unique<CountingStream>(pieces, 1000, &destroyed)));
              }},
        Route{"GET", "/slow", [this](Request&) {
                {
                  // The flag changes under the mutex, so a waiter cannot miss it between testing
                  // it and going to sleep. The lock ends before the sleep below; otherwise the
                  // waiter could only go on once the slow part was over.
                  std::lock_guard lock(mu);
                  slow_started = true;
                }
                cv.notify_all();
                // Long enough for a test to stop the server while this request is still being
                // answered.
                std::this_thread::sleep_for(400ms);
                return Outcome::success(Response::sized(200, "text/plain", "slow done"));
              }},
        Route{"POST", "/nobody", plain(200, "ignored your body")},
        Route{"GET", "/broken-stream", [](Request&) {
                return Outcome::success(Response::streamed(200, "text/csv", std::make_unique<FailingStream>()));
              }},
    }));
    EXPECT_TRUE(server.mount("/api", {Route{"POST", "/echo",
                                            [](Request& r) {
                                              // The name "json" ties three places together: this
                                              // call, `.reading("json")` on the route and the
                                              // limit set in `settings()`.
                                              auto body = r.body("json");
                                              // The two ways a body can fail are told apart here:
                                              // past the limit gives 413, anything else, such as a
                                              // chunk size of "zz", gives 400.
                                              if (!body) return Outcome::error(body.error().too_large ? 413 : 400);
                                              return Outcome::success(Response::sized(200, "text/plain", std::string(*body)));
                                            }}.reading("json")}));
  }
  // Static because it runs in the constructor's initializer list, before the fixture's members
  // exist.
  static ServerSettings settings() {
    auto s = fwtest::test_settings();
    // The body tests are built around this number: 99999 and 100000 bytes pass, 100001 are
    // refused.
    s.limits.set("json", 100000);
    return s;
  }
  // The predicate covers both a handler that started before the wait and a spurious wakeup. A
  // failed ASSERT leaves only this helper, not the test that called it.
  void wait_slow_started() {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 5s, [&] { return slow_started; }));
  }

  HttpServer server;
  // Atomic because streams are released on the server's threads while the test thread reads the
  // count.
  std::atomic<int> destroyed{0};
  std::mutex mu;
  std::condition_variable cv;
  // Guarded by `mu`. It is set once and never cleared, so it marks only the first `/slow` request
  // of a test.
  bool slow_started = false;
};

TEST_F(ServerFixture, KeepAliveOnHttp11AndOnRequestOn10) {
  fwtest::Running run(server);
  Client c(run.port());
  // Three rounds on one socket: had the server closed after a reply, the next round would fail.
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(c.send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n"));
    auto r = c.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status_line, "HTTP/1.1 200 OK");
    EXPECT_EQ(r->body, "hello");
    EXPECT_EQ(r->headers.get("Content-Length"), "5");
    EXPECT_EQ(r->headers.get("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(r->headers.get("X-Frame-Options"), "SAMEORIGIN");
    EXPECT_EQ(r->headers.get("Permissions-Policy"), "interest-cohort=()");
    // Staying open is the default in HTTP/1.1, so the reply does not announce it.
    EXPECT_FALSE(r->headers.contains("Connection"));
  }
  // Pipelined requests are answered in order.
  ASSERT_TRUE(c.send("GET /hello HTTP/1.1\r\n\r\nGET /nope HTTP/1.1\r\n\r\n"));
  // The two requests have different outcomes, so swapped replies would show as 404 before 200.
  EXPECT_EQ(c.read()->status, 200);
  EXPECT_EQ(c.read()->status, 404);

  Client old(run.port());
  ASSERT_TRUE(old.send("GET /hello HTTP/1.0\r\n\r\n"));
  auto r10 = old.read();
  ASSERT_TRUE(r10);
  EXPECT_EQ(r10->status_line, "HTTP/1.0 200 OK");
  EXPECT_EQ(r10->headers.get("Connection"), "close");
  EXPECT_TRUE(old.closed_by_server());

  Client kept(run.port());
  ASSERT_TRUE(kept.send("GET /hello HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"));
  EXPECT_EQ(kept.read()->headers.get("Connection"), "keep-alive");
  // Whether to keep the connection is decided for each request: the same socket was kept for a 1.0
  // request that asked for it and is closed after a 1.1 request that asks for that.
  ASSERT_TRUE(kept.send("GET /hello HTTP/1.1\r\nConnection: close\r\n\r\n"));
  EXPECT_EQ(kept.read()->headers.get("Connection"), "close");
  EXPECT_TRUE(kept.closed_by_server());
}

TEST_F(ServerFixture, SixtyFourIdleConnectionsDoNotStarveTwoWorkers) {
  fwtest::Running run(server);
  std::vector<std::unique_ptr<Client>> idle;
  for (int i = 0; i < 64; ++i) {
    idle.push_back(std::make_unique<Client>(run.port()));
    ASSERT_TRUE(idle.back()->connected());
    // Half of them sit after a completed request, half before any.
    if (i % 2 == 0) {
      ASSERT_TRUE(idle.back()->send("GET /hello HTTP/1.1\r\n\r\n"));
      ASSERT_TRUE(idle.back()->read());
    }
  }
  // If an idle connection held on to a worker, the 64 open ones would use up a small pool and this
  // new request would wait for one of them to go away. The 2 s bound turns such a wait into a
  // failure.
  auto started = std::chrono::steady_clock::now();
  auto r = fetch(run.port(), "GET /hello HTTP/1.1\r\n\r\n");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "hello");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
  // And the idle ones are still served.
  ASSERT_TRUE(idle[1]->send("GET /hello HTTP/1.1\r\n\r\n"));
  // Index 1 is odd, so this connection had sent nothing until now; this is its first request.
  EXPECT_EQ(idle[1]->read()->body, "hello");
}

TEST_F(ServerFixture, HeadAnd304And204SendNoBodyBytes) {
  fwtest::Running run(server);
  Client c(run.port());
  struct Case {
    const char* request;
    // Passed on to `Client::read`, which must be told that no body follows: the reply to HEAD
    // carries a Content-Length of 5 with no bytes behind it.
    bool head;
    int status;
    const char* content_length;  // nullptr: none
  } cases[] = {
      {"HEAD /hello HTTP/1.1\r\n\r\n", true, 200, "5"},
      {"GET /not-modified HTTP/1.1\r\n\r\n", false, 304, nullptr},
      {"GET /no-content HTTP/1.1\r\n\r\n", false, 204, nullptr},
      {"HEAD /nope HTTP/1.1\r\n\r\n", true, 404, nullptr},
  };
  for (const auto& k : cases) {
    ASSERT_TRUE(c.send(k.request));
    auto r = c.read(k.head);
    ASSERT_TRUE(r) << k.request;
    EXPECT_EQ(r->status, k.status) << k.request;
    // A null length means that the header must be absent, except for the 404, where either form is
    // accepted because the test does not pin down the length of the error page.
    if (k.content_length) {
      EXPECT_EQ(r->headers.get("Content-Length"), k.content_length) << k.request;
    } else if (k.status != 404) {
      EXPECT_FALSE(r->headers.contains("Content-Length")) << k.request;
    }
    // Whatever followed the head would be read as the next reply: it must be
    // this one.
    ASSERT_TRUE(c.send("GET /hello HTTP/1.1\r\n\r\n"));
    auto next = c.read();
    ASSERT_TRUE(next) << k.request;
    EXPECT_EQ(next->status_line, "HTTP/1.1 200 OK") << k.request;
    EXPECT_EQ(next->body, "hello");
  }
}

TEST_F(ServerFixture, StreamsAreChunkedOn11AndCloseDelimitedOn10) {
  fwtest::Running run(server);
  Client c(run.port());
  // 0 covers a body that ends at once, with nothing but the closing chunk; 9 covers one of 9000
  // bytes made from many reads.
  for (int pieces : {0, 1, 9}) {
    ASSERT_TRUE(c.send("GET /stream/" + std::to_string(pieces) + " HTTP/1.1\r\n\r\n"));
    auto r = c.read();
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->chunked);
    EXPECT_FALSE(r->headers.contains("Content-Length"));
    EXPECT_EQ(r->headers.get("Content-Type"), "application/json");
    EXPECT_EQ(r->body, letters(pieces * 1000u));
  }
  // Kept alive after a chunked body.
  ASSERT_TRUE(c.send("GET /hello HTTP/1.1\r\n\r\n"));
  EXPECT_EQ(c.read()->body, "hello");

  Client old(run.port());
  ASSERT_TRUE(old.send("GET /stream/5 HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"));
  auto r = old.read();
  ASSERT_TRUE(r);
  // HTTP/1.0 has no chunked coding and the length is not known, so closing is the only way to mark
  // the end of the body. That outweighs the client's wish to keep the connection.
  EXPECT_FALSE(r->chunked);
  EXPECT_FALSE(r->headers.contains("Transfer-Encoding"));
  EXPECT_FALSE(r->headers.contains("Content-Length"));
  EXPECT_EQ(r->headers.get("Connection"), "close");
  EXPECT_EQ(r->body, letters(5000));

  // A HEAD request gets the head alone and the stream is dropped unread.
  ASSERT_TRUE(c.send("HEAD /stream/3 HTTP/1.1\r\n\r\n"));
  auto h = c.read(true);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->status, 200);
  ASSERT_TRUE(c.send("GET /hello HTTP/1.1\r\n\r\n"));
  EXPECT_EQ(c.read()->body, "hello");
  // Every source is closed, the dropped one included; a source is released
  // just after its last bytes go out, so allow the io threads a moment.
  for (int i = 0; i < 1000 && destroyed.load() < 5; ++i) std::this_thread::sleep_for(10ms);
  // Five requests made a stream: three on the first connection with 0, 1 and 9 pieces, the
  // HTTP/1.0 one, and the HEAD one.
  EXPECT_EQ(destroyed.load(), 5);
}

TEST_F(ServerFixture, AStreamOfKnownLengthGoesOutWithContentLengthOnAKeptConnection) {
  fwtest::Running run(server);
  Client c(run.port());
  for (int pieces : {0, 1, 40}) {
    // Here the declared length is the true one, 1000 bytes a piece, so 40 pieces declare 40000.
    ASSERT_TRUE(c.send("GET /sized-stream/" + std::to_string(pieces) + "/" + std::to_string(pieces * 1000) +
                       " HTTP/1.1\r\n\r\n"));
    auto r = c.read();
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->chunked);
    EXPECT_EQ(r->headers.get("Content-Length"), std::to_string(pieces * 1000));
    EXPECT_FALSE(r->headers.contains("Transfer-Encoding"));
    EXPECT_EQ(r->body, letters(pieces * 1000u));
  }
  ASSERT_TRUE(c.send("HEAD /sized-stream/3/3000 HTTP/1.1\r\n\r\n"));
  auto h = c.read(true);
  ASSERT_TRUE(h);
  // The length comes from the declared value, so HEAD can report it although no body bytes follow.
  EXPECT_EQ(h->headers.get("Content-Length"), "3000");
  ASSERT_TRUE(c.send("GET /hello HTTP/1.1\r\n\r\n"));
  EXPECT_EQ(c.read()->body, "hello");

  // HTTP/1.0 keeps the connection when asked, as for a body in memory.
  Client old(run.port());
  ASSERT_TRUE(old.send("GET /sized-stream/2/2000 HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"));
  auto r = old.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->headers.get("Connection"), "keep-alive");
  EXPECT_EQ(r->body, letters(2000));
  // This request does not ask for keep-alive. It is still answered, because the connection was
  // kept by the reply before it.
  ASSERT_TRUE(old.send("GET /hello HTTP/1.0\r\n\r\n"));
  EXPECT_EQ(old.read()->body, "hello");
}

// One target yields 2000 bytes for a declared 2500, the other 3000. By then the head has gone out,
// so the status can no longer change and a cut connection is what tells the client. Each target
// therefore needs its own client.
TEST_F(ServerFixture, AStreamShorterOrLongerThanItsLengthIsCutOffAndLogged) {
  fwtest::Running run(server);
  tm_platform::log::ScopedCapture capture;
  for (const char* target : {"/sized-stream/2/2500", "/sized-stream/3/2500"}) {
    Client c(run.port());
    ASSERT_TRUE(c.send(std::string("GET ") + target + " HTTP/1.1\r\n\r\n"));
    // The connection ends before as many bytes as the Content-Length said.
    EXPECT_FALSE(c.read().has_value()) << target;
  }
  EXPECT_EQ(capture.sink().count("Streamed body failed: it ended before its length", "tm_server::endpoints::framework"), 1u);
  EXPECT_EQ(capture.sink().count("Streamed body failed: it ran past its length", "tm_server::endpoints::framework"), 1u);
}

// The 200 head is sent before the source breaks, so the failure cannot become an error page.
// Leaving out the closing chunk and shutting the connection keeps the client from taking the
// partial body for a whole one.
TEST_F(ServerFixture, AStreamThatFailsLeavesACutOffBodyAndACloseAndIsLogged) {
  fwtest::Running run(server);
  tm_platform::log::ScopedCapture capture;
  Client c(run.port());
  ASSERT_TRUE(c.send("GET /broken-stream HTTP/1.1\r\n\r\n"));
  // The chunked body never ends properly: the reader sees the close instead.
  EXPECT_FALSE(c.read().has_value());
  EXPECT_TRUE(c.closed_by_server());
  EXPECT_EQ(capture.sink().count("Streamed body failed: source broke", "tm_server::endpoints::framework"), 1u);
}

TEST_F(ServerFixture, BodiesWithinTheLimitArriveByLengthAndByChunks) {
  fwtest::Running run(server);
  Client c(run.port());
  // One byte under the limit for "json".
  std::string body(99999, 'x');
  ASSERT_TRUE(c.send("POST /api/echo HTTP/1.1\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body));
  auto r = c.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, body);
  // Chunks of 3 and 2 bytes; the handler sees them joined, without sizes or line ends.
  ASSERT_TRUE(c.send("POST /api/echo HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n"));
  EXPECT_EQ(c.read()->body, "abcde");
  // Expect: 100-continue is answered before the body is read.
  ASSERT_TRUE(c.send("POST /api/echo HTTP/1.1\r\nContent-Length: 2\r\nExpect: 100-continue\r\n\r\n"));
  // The interim reply has a head and no body, so it is read like a reply to HEAD. The final reply
  // comes as a separate one after the body is sent.
  auto cont = c.read(true);
  ASSERT_TRUE(cont);
  EXPECT_EQ(cont->status_line, "HTTP/1.1 100 Continue");
  ASSERT_TRUE(c.send("{}"));
  EXPECT_EQ(c.read()->body, "{}");
}

// A body that came in with its header is parsed from what was buffered; one
// that is still arriving is read from the socket. Both give the same reply,
// and bytes after the body stay for the next request.
TEST_F(ServerFixture, ABodyReadsTheSameWhetherItCameWithItsHeaderOrLater) {
  struct Case {
    std::string name;
    std::string head;
    // The bytes as they go over the wire, chunk framing included; `reply` holds what the handler
    // should echo once that is removed.
    std::string body;
    int status;
    std::string reply;  // empty: not compared
  };
  // Hex c350 is 50000. Two such chunks make exactly 100000, which is still allowed, so the limit
  // is crossed in the third.
  const std::string over = "c350\r\n" + std::string(50000, 'o') + "\r\n";
  const std::vector<Case> cases = {
      {"by length", "Content-Length: 7\r\n", "{\"a\":1}", 200, "{\"a\":1}"},
      {"by chunks", "Transfer-Encoding: chunked\r\n", "3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n", 200, "abcde"},
      {"chunks over the limit", "Transfer-Encoding: chunked\r\n", over + over + over + "0\r\n\r\n", 413, ""},
      {"a broken chunk size", "Transfer-Encoding: chunked\r\n", "zz\r\nabc\r\n0\r\n\r\n", 400, ""},
  };
  fwtest::Running run(server);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string request = "POST /api/echo HTTP/1.1\r\n" + c.head + "\r\n";
    // Only a body read to its end shows where the next request begins. After a 413 or a 400 the
    // test expects no second reply.
    const bool kept = c.status == 200;
    // All at once, with the next request right behind it.
    {
      Client client(run.port());
      ASSERT_TRUE(client.send(request + c.body + "GET /hello HTTP/1.1\r\n\r\n"));
      auto r = client.read();
      ASSERT_TRUE(r);
      EXPECT_EQ(r->status, c.status);
      if (!c.reply.empty()) {
        EXPECT_EQ(r->body, c.reply);
      }
      if (kept) {
        auto next = client.read();
        ASSERT_TRUE(next);
        EXPECT_EQ(next->body, "hello");
      }
    }
    // The header and the first byte, then the rest a little later.
    {
      Client client(run.port());
      ASSERT_TRUE(client.send(request + c.body.substr(0, 1)));
      // Gives the server time to start on the header and first byte alone. Nothing depends on the
      // exact timing: should both parts arrive together after all, the expected reply is the same.
      std::this_thread::sleep_for(50ms);
      ASSERT_TRUE(client.send(c.body.substr(1)));
      auto r = client.read();
      ASSERT_TRUE(r);
      EXPECT_EQ(r->status, c.status);
      if (!c.reply.empty()) {
        EXPECT_EQ(r->body, c.reply);
      }
    }
  }
}

TEST_F(ServerFixture, OverLimitBodiesGet413WithoutBeingReadWhole) {
  fwtest::Running run(server);
  // A declared length over the limit: refused at once, nothing of the body sent.
  {
    Client c(run.port());
    // Only the header is sent. A server that waited for the body before judging it would never
    // answer here.
    ASSERT_TRUE(c.send("POST /api/echo HTTP/1.1\r\nContent-Length: 1000000000000\r\n\r\n"));
    auto r = c.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 413);
    EXPECT_NE(r->body.find("413: Payload Too Large"), std::string::npos);
    EXPECT_EQ(r->headers.get("Content-Type"), "text/html; charset=utf-8");
    EXPECT_EQ(r->headers.get("Connection"), "close");
    EXPECT_EQ(r->headers.get("X-Frame-Options"), "SAMEORIGIN");
  }
  // Chunks that pass the limit: refused once the limit is crossed, while the
  // client is still sending.
  {
    Client c(run.port());
    ASSERT_TRUE(c.send("POST /api/echo HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n"));
    // Hex 8000 is 32768. Three chunks make 98304, under the limit, and the fourth brings 131072.
    // The closing chunk is never sent, so the refusal cannot have waited for the end of the body.
    std::string chunk = "8000\r\n" + std::string(0x8000, 'y') + "\r\n";
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(c.send(chunk));
    auto r = c.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 413);
  }
  // A client that waits for "100 Continue" gets the refusal instead.
  {
    Client c(run.port());
    ASSERT_TRUE(c.send("POST /api/echo HTTP/1.1\r\nContent-Length: 100001\r\nExpect: 100-continue\r\n\r\n"));
    auto r = c.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 413);
  }
  // Exactly at the limit passes.
  std::string body(100000, 'z');
  auto ok = fetch(run.port(), "POST /api/echo HTTP/1.1\r\nContent-Length: 100000\r\n\r\n" + body);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200);
  EXPECT_EQ(ok->body.size(), body.size());
}

TEST_F(ServerFixture, ABodyNobodyReadsIsAnsweredAndTheConnectionClosed) {
  fwtest::Running run(server);
  Client c(run.port());
  // Neither the route nor its handler asks for the body, so "hello" is left over. Closing keeps
  // those five bytes from being taken for the start of another request.
  ASSERT_TRUE(c.send("POST /nobody HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello"));
  auto r = c.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "ignored your body");
  EXPECT_EQ(r->headers.get("Connection"), "close");
  EXPECT_TRUE(c.closed_by_server());
}

TEST_F(ServerFixture, MalformedRequestsGetThePageWithSecurityHeaders) {
  fwtest::Running run(server);
  struct Case {
    std::string request;
    int status;
  } cases[] = {
      {"GARBAGE\r\n\r\n", 400},
      {"GET /hello HTTP/1.1\r\nBad Header\r\n\r\n", 400},
      {"GET /hello HTTP/1.1\r\nX-Big: " + std::string(70000, 'b') + "\r\n\r\n", 431},
  };
  // Each case is a head the server cannot accept: a request line without its parts, a header line
  // without a colon, and a header of 70000 bytes. No request can be found reliably after such a
  // head, hence the expected close.
  for (const auto& k : cases) {
    auto r = fetch(run.port(), k.request);
    ASSERT_TRUE(r) << k.status;
    EXPECT_EQ(r->status, k.status);
    EXPECT_EQ(r->headers.get("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(r->headers.get("Connection"), "close");
  }
}

TEST_F(ServerFixture, StopAnswersTheRequestInFlightAndClosesIdleConnections) {
  fwtest::Running run(server);
  // Three states are set up before the stop: `idle` has had a reply, `silent` has sent nothing,
  // and `busy` has a handler running.
  Client idle(run.port());
  ASSERT_TRUE(idle.send("GET /hello HTTP/1.1\r\n\r\n"));
  ASSERT_TRUE(idle.read());
  Client silent(run.port());  // connected, never sends a byte
  Client busy(run.port());
  ASSERT_TRUE(busy.send("GET /slow HTTP/1.1\r\n\r\n"));
  // Without this wait the stop could come before `/slow` reached its handler, and the test would
  // no longer cover a request in flight.
  wait_slow_started();
  auto started = std::chrono::steady_clock::now();
  run.stop_and_join();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);  // well within the grace time
  // Read after the server has ended: the reply was written before the join returned and waits in
  // the client's socket.
  auto r = busy.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "slow done");
  EXPECT_EQ(r->headers.get("Connection"), "close");
  EXPECT_TRUE(idle.closed_by_server());
  EXPECT_TRUE(silent.closed_by_server());
  // Either a failed send or a missing reply is enough. The check fails only if a new connection
  // can both send and get an answer.
  EXPECT_FALSE(Client(server.port()).send("GET /hello HTTP/1.1\r\n\r\n") &&
               fetch(server.port(), "GET /hello HTTP/1.1\r\n\r\n").has_value());
}

class ThrowingHook : public Hook {
 public:
  std::string_view name() const override { return "throws"; }
  // Throws only when the header is there, so one server can show a failing request and a good one
  // side by side.
  void on_request(Request& req) override {
    if (req.header("X-Throw")) throw std::runtime_error("hook broke");
  }
};

TEST(ServerLaunch, AFailingRequestHookIs500AndTheServerGoesOn) {
  HttpServer server(fwtest::test_settings());
  server.attach(std::make_shared<ThrowingHook>());
  ASSERT_TRUE(server.mount("/", {Route("POST", "/hello", [](Request&) {
                                   return Outcome::success(Response::sized(200, "text/plain", "hello"));
                                 }).reading("json")}));
  fwtest::Running run(server);
  tm_platform::log::ScopedCapture capture;
  auto bad = fetch(run.port(), "POST /hello HTTP/1.1\r\nX-Throw: 1\r\nContent-Length: 2\r\n\r\n{}");
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->status, 500);
  EXPECT_EQ(bad->headers.get("X-Content-Type-Options"), "nosniff");
  // The text after the colon is the exception's `what()`.
  EXPECT_EQ(capture.sink().count("Request hook failed: hook broke"), 1u);
  // The exception stays within the request that caused it; the next one is served as usual.
  auto good = fetch(run.port(), "POST /hello HTTP/1.1\r\nContent-Length: 2\r\n\r\n{}");
  ASSERT_TRUE(good);
  EXPECT_EQ(good->body, "hello");
}

// A handler sees who sent the request; the framework's lines go under the
// target the server was set up with.
TEST(ServerLaunch, TheRequestKnowsItsPeerAndTheLinesTheirTarget) {
  auto settings = fwtest::test_settings();
  // Must be set before the server is constructed from these settings.
  settings.log_target = "my_program::http";
  HttpServer server(settings);
  server.attach(std::make_shared<ThrowingHook>());
  ASSERT_TRUE(server.mount("/", {Route("GET", "/peer", [](Request& r) {
                                   return Outcome::success(Response::sized(200, "text/plain", r.peer()));
                                 })}));
  fwtest::Running run(server);
  tm_platform::log::ScopedCapture capture;
  fwtest::Client c(run.port());
  ASSERT_TRUE(c.connected());
  ASSERT_TRUE(c.send("GET /peer HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto first = c.read();
  ASSERT_TRUE(first);
  // `regex_match` has to match the whole body, so the peer is the address, a colon and the port,
  // with nothing around them.
  EXPECT_TRUE(std::regex_match(first->body, std::regex(R"(127\.0\.0\.1:\d+)"))) << first->body;
  ASSERT_TRUE(c.send("GET /peer HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto second = c.read();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->body, first->body) << "one connection, one peer";

  auto bad = fetch(run.port(), "GET /peer HTTP/1.1\r\nX-Throw: 1\r\n\r\n");
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->status, 500);
  // An ASSERT, because the loop below would pass without checking anything if no such line had
  // been logged.
  ASSERT_EQ(capture.sink().count("Request hook failed: hook broke"), 1u);
  for (const auto& l : capture.sink().lines()) {
    if (l.message.starts_with("Request hook failed")) {
      EXPECT_EQ(l.target, "my_program::http");
    }
  }
}

TEST(ServerLaunch, AnIdleKeptConnectionClosesAfterTheKeepAliveTime) {
  auto s = fwtest::test_settings();
  s.keep_alive_seconds = 1;
  HttpServer server(s);
  ASSERT_TRUE(server.mount("/", {Route("GET", "/hello", [](Request&) {
                                   return Outcome::success(Response::sized(200, "text/plain", "hello"));
                                 })}));
  fwtest::Running run(server);
  Client c(run.port());
  ASSERT_TRUE(c.send("GET /hello HTTP/1.1\r\n\r\n"));
  ASSERT_TRUE(c.read());
  // The clock starts once the client has the reply, which can be slightly after the server began
  // to count. That is why the lower bound is 900 ms and not the full second.
  auto started = std::chrono::steady_clock::now();
  EXPECT_TRUE(c.closed_by_server());  // waits at most 5 s
  auto waited = std::chrono::steady_clock::now() - started;
  EXPECT_GE(waited, 900ms);
  EXPECT_LT(waited, 3s);
}

TEST(ServerLaunch, InterruptAndTerminateStopTheServer) {
  for (int signo : {SIGINT, SIGTERM}) {
    auto s = fwtest::test_settings();
    s.stop_on_signals = true;
    HttpServer server(s);
    ASSERT_TRUE(server.mount("/", {Route("GET", "/hello", [](Request&) {
                                     return Outcome::success(Response::sized(200, "text/plain", "hello"));
                                   })}));
    // Called before the thread starts, so that the port is known to the requests below while
    // `run()` blocks on the other thread.
    ASSERT_TRUE(server.ignite());
    std::atomic<bool> returned{false};
    std::thread runner([&] {
      server.run();
      returned = true;
    });
    // Served until the signal arrives.
    std::optional<fwtest::Reply> r;
    // Up to 500 tries with 20 ms between them. A reply proves that the server is up before the
    // signal is raised.
    for (int i = 0; i < 500 && !r; ++i) {
      r = fetch(server.port(), "GET /hello HTTP/1.1\r\n\r\n");
      if (!r) std::this_thread::sleep_for(20ms);
    }
    ASSERT_TRUE(r);
    EXPECT_FALSE(returned.load());
    // The handler is installed before liftoff, so the signal cannot kill the process.
    ASSERT_EQ(::raise(signo), 0);
    // `raise` delivers the signal to this thread, not to the one inside `run()`, so the stop has
    // to cross over to it. If it did not, this join would hang.
    runner.join();
    EXPECT_TRUE(returned.load());
  }
}

TEST(ServerLaunch, LargeAndSmallSizedBodiesArriveWholeOnOneKeptConnection) {
  HttpServer server(fwtest::test_settings());
  // Sizes around the point from which a body is written beside the head
  // instead of behind it.
  auto body_of = [](std::size_t n) {
    std::string b(n, 'x');
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<char>('a' + i % 26);
    return b;
  };
  // The handler holds `body_of` by reference, so that lambda has to live as long as the server
  // runs.
  ASSERT_TRUE(server.mount("/", {Route("GET", "/size/<n>", [&](Request& req) {
                                   std::size_t n = std::stoul(std::string(*req.param("n")));
                                   return Outcome::success(Response::sized(200, "text/plain", body_of(n)));
                                 })}));
  fwtest::Running run(server);
  Client c(run.port());
  // 16383 and 16384 lie on either side of the switch. The 5 at the end checks that a small body
  // still arrives intact after a large one.
  for (std::size_t n : {std::size_t{0}, std::size_t{16383}, std::size_t{16384}, std::size_t{400000}, std::size_t{5}}) {
    ASSERT_TRUE(c.send("GET /size/" + std::to_string(n) + " HTTP/1.1\r\n\r\n"));
    auto r = c.read();
    ASSERT_TRUE(r) << n;
    EXPECT_EQ(r->headers.get("Content-Length"), std::to_string(n));
    EXPECT_EQ(r->body, body_of(n)) << n;
  }
  ASSERT_TRUE(c.send("HEAD /size/400000 HTTP/1.1\r\n\r\n"));
  auto head = c.read(true);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->headers.get("Content-Length"), "400000");
  EXPECT_TRUE(head->body.empty());
  ASSERT_TRUE(c.send("GET /size/3 HTTP/1.1\r\n\r\n"));  // nothing of the large body is left in the way
  auto after = c.read();
  ASSERT_TRUE(after);
  EXPECT_EQ(after->body, "abc");
}

TEST(ServerLaunch, BodiesInSharedPiecesArriveWholeAndThePiecesAreLetGoAfterTheWrite) {
  HttpServer server(fwtest::test_settings());
  // Moves the pattern on by one letter every 26 bytes: byte 0 is 'a' and byte 26 is (182 + 1) % 26
  // = 1, 'b'. A piece misplaced by a multiple of 26 shows up, which a plain repeated alphabet
  // would hide.
  auto text_of = [](std::size_t n) {
    std::string b(n, 'x');
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<char>('a' + (i * 7 + i / 26) % 26);
    return b;
  };
  // The body is cut into `k` shared pieces of uneven sizes, with a static
  // "|" between them and an empty piece first.
  std::mutex mu;
  // A weak pointer lets the test watch the shared text without keeping it alive. Guarded by `mu`,
  // since the handler sets it on a server thread.
  std::weak_ptr<const std::string> last_owner;
  // Repeats the handler's cutting rule, so the two must change together. For n = 12 and k = 4 a
  // share is 3, and the pieces are 1, 3 and 4 bytes with the last taking the remaining 4: 12 bytes
  // plus three bars, 15 in all.
  auto expected_of = [&](std::size_t n, std::size_t k) {
    const std::string all = text_of(n);
    std::string out;
    std::size_t at = 0;
    for (std::size_t i = 0; i < k; ++i) {
      std::size_t len = i + 1 == k ? all.size() - at : std::min(all.size() - at, (all.size() / k) * (i % 3 + 1) / 2);
      out += all.substr(at, len);
      at += len;
      if (i + 1 < k) out += '|';
    }
    return out;
  };
  ASSERT_TRUE(server.mount("/", {Route("GET", "/pieces/<n>/<k>", [&](Request& req) {
                                   const std::size_t n = std::stoul(std::string(*req.param("n")));
                                   const std::size_t k = std::stoul(std::string(*req.param("k")));
                                   auto all = std::make_shared<const std::string>(text_of(n));
                                   {
                                     std::lock_guard lock(mu);
                                     last_owner = all;
                                   }
                                   // A null owner goes with literals, which live as long as the
                                   // program and need nobody to hold them.
                                   std::vector<tm_http::SharedPiece> pieces{{nullptr, ""}};
                                   std::string_view rest = *all;
                                   for (std::size_t i = 0; i < k; ++i) {
                                     std::size_t len = i + 1 == k ? rest.size()
                                                                  : std::min(rest.size(), (all->size() / k) * (i % 3 + 1) / 2);
                                     // The piece is a view into `*all` and carries a share of it,
                                     // so the bytes stay valid after the handler's own pointer is
                                     // gone.
                                     pieces.push_back({all, rest.substr(0, len)});
                                     rest.remove_prefix(len);
                                     if (i + 1 < k) pieces.push_back({nullptr, "|"});
                                   }
                                   return Outcome::success(Response::shared(200, "text/plain", std::move(pieces)));
                                 })}));
  fwtest::Running run(server);
  Client c(run.port());
  // `n` is the length of the text and `k` the number of cuts. {16383, 2} gives exactly 16384 bytes
  // with its one bar, and {400000, 200} gives 400 pieces: 200 of text, 199 bars and the empty one.
  struct Case {
    std::size_t n, k;
  };
  // Around the size from which a body goes beside the head, more pieces than
  // one send takes, and bodies far larger than a socket's buffer.
  const std::vector<Case> cases = {{0, 1},      {16000, 3},     {16382, 1},    {16383, 2},       {400000, 3},
                                   {400000, 200}, {6000000, 5}, {6000000, 150}, {12, 4}};
  for (const auto& k : cases) {
    const std::string target = "/pieces/" + std::to_string(k.n) + "/" + std::to_string(k.k);
    ASSERT_TRUE(c.send("GET " + target + " HTTP/1.1\r\n\r\n"));
    auto r = c.read();
    ASSERT_TRUE(r) << target;
    const std::string expected = expected_of(k.n, k.k);
    EXPECT_EQ(r->headers.get("Content-Length"), std::to_string(expected.size())) << target;
    EXPECT_EQ(r->headers.get("Content-Type"), "text/plain") << target;
    // Compared inside EXPECT_TRUE so that a mismatch prints the two sizes instead of megabytes of
    // text.
    EXPECT_TRUE(r->body == expected) << target << ": " << r->body.size() << " bytes, expected " << expected.size();
    // The reply's hold on the shared bytes ends once they are written.
    const auto until = std::chrono::steady_clock::now() + 3s;
    // The client can have the whole reply before the server has dropped its pieces, so this polls
    // for up to 3 s. The lock is taken afresh each round and released before the sleep.
    for (;;) {
      bool gone;
      {
        std::lock_guard lock(mu);
        gone = last_owner.expired();
      }
      if (gone) break;
      ASSERT_LT(std::chrono::steady_clock::now(), until) << target << ": the pieces are still held";
      std::this_thread::sleep_for(1ms);
    }
  }
  ASSERT_TRUE(c.send("HEAD /pieces/400000/3 HTTP/1.1\r\n\r\n"));
  auto head = c.read(true);
  ASSERT_TRUE(head);
  // The text plus two bars, 400002, added up from the pieces although none of them is sent.
  EXPECT_EQ(head->headers.get("Content-Length"), std::to_string(expected_of(400000, 3).size()));
  EXPECT_TRUE(head->body.empty());
  ASSERT_TRUE(c.send("GET /pieces/5/2 HTTP/1.1\r\n\r\n"));  // nothing of a large body is left in the way
  auto after = c.read();
  ASSERT_TRUE(after);
  // "ahovc" cut after its first letter: "a|hovc".
  EXPECT_EQ(after->body, expected_of(5, 2));
}

TEST(ServerLaunch, ABusyPortIsALaunchErrorAndABadAddressToo) {
  HttpServer first(fwtest::test_settings());
  ASSERT_TRUE(first.ignite());
  auto s = fwtest::test_settings();
  // `first` stays alive and holds the port; its number is known only after `ignite()`.
  s.port = first.port();
  HttpServer second(s);
  auto err = second.ignite();
  // The result is true on success, so `error()` may be read only after this check.
  ASSERT_FALSE(err);
  EXPECT_NE(err.error().find("in use"), std::string::npos) << err.error();
  auto bad = fwtest::test_settings();
  // A host name instead of a numeric address: it is refused, not looked up.
  bad.address = "localhost";
  HttpServer third(bad);
  EXPECT_FALSE(third.ignite());
}

}  // namespace
