// The intake in process, spoken to in plain HTTP.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <mutex>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "tm_notify/intake.hpp"
#include "tm_notify/lease.hpp"
#include "tm_notify/notifier.hpp"
#include "tm_testsupport/env_var.hpp"
#include "tm_testsupport/temp_dir.hpp"
#include "tm_platform/log.hpp"
#include "tm_testsupport/free_port.hpp"
#include "tm_testsupport/test_client.hpp"

namespace tm_notify {
namespace {

// Keeps the toasts it is asked for.
class KeptToasts : public ToastSink {
 public:
  // Runs on the worker's thread while the test polls count() from its own, so both take the lock.
  // It keeps only the summary and reports success for every toast.
  std::expected<void, std::string> show(std::string_view, std::string_view summary, std::string_view,
                                        int) override {
    std::lock_guard lock(mu);
    summaries.emplace_back(summary);
    return {};
  }
  std::size_t count() {
    std::lock_guard lock(mu);
    return summaries.size();
  }
  std::mutex mu;
  // The receipt test reads the first element without the lock, which holds only while no other
  // toast is on its way.
  std::vector<std::string> summaries;
};

// A file that is not there yet reads as an empty string, so the polling loops can call this before
// the first write.
std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Runs the intake on its own thread and a free port for each test. The test keeps the queue's
// receiving end, so accepted requests stay queued until the test takes them or hands that end to a
// worker.
class Intake : public ::testing::Test {
 protected:
  // The queue is set up before the thread starts, since a request may arrive as soon as the port
  // is open. The loop then tries to connect up to 200 times, 10 ms apart. Running out of tries is
  // not reported here; the first post() of the test fails instead.
  Intake() {
    auto [tx, rx] = make_channel<QueuedNotification>();
    EXPECT_TRUE(n_.init_queue(std::move(tx)).has_value());
    rx_.emplace(std::move(rx));
    auto [stop_tx, stop_rx] = make_channel<StopSignal>(1);
    stop_.emplace(std::move(stop_tx));
    thread_ = std::thread(http_intake, std::ref(n_), std::move(stop_rx), port_);
    for (int i = 0; i < 200 && !fwtest::Client(port_).connected(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  // The stop goes out first, or the join would wait for an intake that has no reason to end. The
  // join must come before the members are destroyed, because the thread holds a reference to n_,
  // and destroying a thread that is still joinable ends the process.
  ~Intake() override {
    (void)stop_->try_send({});
    thread_.join();
  }

  // Hands out a reference, so that a test can also move the receiver away; after that the
  // fixture's queue is not to be read again.
  Receiver<QueuedNotification>& queue() { return *rx_; }

  // Host and Content-Length are written here, so a test that needs them doubled or missing has to
  // build its own request. Passing headers replaces the default Content-Type instead of adding to
  // it. A failed fetch is recorded as a test failure and gives a default Reply, so callers can
  // compare fields without a check of their own.
  fwtest::Reply post(const std::string& target, const std::string& body,
                     const std::vector<std::string>& headers = {"Content-Type: application/json"},
                     const std::string& host = "127.0.0.1") {
    std::string req = "POST " + target + " HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\nContent-Length: " +
                      std::to_string(body.size()) + "\r\n";
    for (const auto& h : headers) req += h + "\r\n";
    auto r = fwtest::fetch(port_, req + "\r\n" + body);
    EXPECT_TRUE(r.has_value()) << target;
    return r.value_or(fwtest::Reply{});
  }

  // Declared before n_, whose initializer copies this pointer; members are initialized in the
  // order of declaration.
  std::shared_ptr<KeptToasts> sink_ = std::make_shared<KeptToasts>();
  Notifier n_{std::nullopt, "box", NotifierOptions{.sink = sink_}};
  std::optional<Receiver<QueuedNotification>> rx_;
  std::uint16_t port_ = tm_testsupport::free_port();
  std::optional<Sender<StopSignal>> stop_;
  std::thread thread_;
};

TEST_F(Intake, TheRepliesTable) {
  struct Case {
    std::string target;
    std::string body;
    int status;
    std::string reply;
    bool queued;
  };
  // The route must match exactly: a query is ignored, but a trailing or doubled slash is not
  // folded away. The last body holds the byte 0xff, which occurs in no UTF-8 text, so it fails as
  // unreadable before it can be judged as JSON.
  const Case cases[] = {
      {"/notify", R"({"title": "T", "message": "M"})", 200, "OK", true},
      {"/notify?x=1", R"({"title": "T", "message": "M", "sender": null})", 200, "OK", true},
      {"/notify/", R"({"title": "T", "message": "M"})", 404, "Not Found", false},
      {"//notify", R"({"title": "T", "message": "M"})", 404, "Not Found", false},
      {"/other", R"({"title": "T", "message": "M"})", 404, "Not Found", false},
      {"/notify", "", 400, "Invalid JSON", false},
      {"/notify", R"({"title": "T"})", 400, "Invalid JSON", false},
      {"/notify", R"({"title": "T", "message": "M"} x)", 400, "Invalid JSON", false},
      {"/notify", "{\"title\": \"\xff\", \"message\": \"M\"}", 400, "Failed to read body", false},
  };
  for (const auto& c : cases) {
    auto r = post(c.target, c.body);
    EXPECT_EQ(r.status, c.status) << c.target << " " << c.body;
    EXPECT_EQ(r.body, c.reply) << c.target << " " << c.body;
    EXPECT_EQ(r.headers.get("Content-Type").value_or(""), "text/plain; charset=UTF-8");
    // The check also takes the item out, so each case starts with an empty queue and the limit of
    // ten is not reached.
    EXPECT_EQ(queue().try_recv().has_value(), c.queued) << c.target << " " << c.body;
  }
  // A wrong method on the right path gets the same 404 as an unknown path, not a 405.
  auto get = fwtest::fetch(port_, "GET /notify HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  ASSERT_TRUE(get);
  EXPECT_EQ(get->status, 404);
  EXPECT_EQ(get->body, "Not Found");
}

// The object form may name the sender "watcher". The array form goes by position, with null for a
// sender that is not given.
TEST_F(Intake, QueuesTheRequestAsReceived) {
  tm_platform::log::ScopedCapture cap(tm_platform::log::Level::Info, "tm_notify");
  EXPECT_EQ(post("/notify", R"({"title": "T", "message": "M", "watcher": "X"})").status, 200);
  auto item = queue().try_recv();
  ASSERT_TRUE(item);
  EXPECT_EQ(item->kind, NotificationKind::External);
  EXPECT_EQ(item->request, (NotificationRequest{"T", "M", "X"}));
  EXPECT_EQ(cap.sink().count("Successfully queued HTTP notification request from \"X\": T"), 1u);

  // A local program that sends no JSON content type is served all the same.
  EXPECT_EQ(post("/notify", R"(["T2", "M2", null])", {"Content-Type: text/plain"}).status, 200);
  item = queue().try_recv();
  ASSERT_TRUE(item);
  EXPECT_EQ(item->request, (NotificationRequest{"T2", "M2", std::nullopt}));
  // Only the log line says "unknown"; the queued request keeps its empty sender, as checked just
  // above.
  EXPECT_EQ(cap.sink().count("Successfully queued HTTP notification request from \"unknown\": T2"), 1u);
}

// Nothing reads the queue here, so ten accepted posts fill it. The eleventh gets 429 and is
// dropped: the length stays ten, and taking one item makes room for exactly one more post.
TEST_F(Intake, TenWaitingIsFull) {
  for (int i = 0; i < 10; ++i) ASSERT_EQ(post("/notify", R"({"title": "T", "message": "M"})").status, 200);
  auto full = post("/notify", R"({"title": "T", "message": "M", "sender": "S"})");
  EXPECT_EQ(full.status, 429);
  EXPECT_EQ(full.body, "Too Many Requests (Buffer Full)");
  EXPECT_EQ(queue().len(), 10u);
  ASSERT_TRUE(queue().try_recv());
  EXPECT_EQ(post("/notify", R"({"title": "T", "message": "M"})").status, 200);
}

// An Origin header or a foreign Host gives 403 even when the body is good. The loopback names
// pass, with a port in the Host that is not taken from port_. The accepted requests are drained
// before the large body is sent, so that the empty queue after it proves the refusal.
TEST_F(Intake, WebPagesAndLargeBodiesAreRefused) {
  tm_platform::log::ScopedCapture cap(tm_platform::log::Level::Trace);
  const std::string ok = R"({"title": "T", "message": "M"})";
  EXPECT_EQ(post("/notify", ok, {"Content-Type: text/plain", "Origin: http://evil.example"}).status, 403);
  EXPECT_EQ(post("/notify", ok, {"Content-Type: application/json"}, "evil.example").status, 403);
  EXPECT_EQ(post("/notify", ok, {}, "localhost:5667").status, 200);
  EXPECT_EQ(post("/notify", ok, {}, "[::1]:5667").status, 200);
  ASSERT_TRUE(queue().try_recv());
  ASSERT_TRUE(queue().try_recv());
  // The 66560 x's alone are over the limit of 65536 bytes, whatever the JSON around them adds.
  std::string big = R"({"title": "T", "message": ")" + std::string(65 * 1024, 'x') + "\"}";
  auto r = post("/notify", big);
  EXPECT_EQ(r.status, 413);
  EXPECT_FALSE(queue().try_recv());
  EXPECT_EQ(post("/notify", ok, {"Origin: http://a\tb"}).status, 403);  // a tab may stand in a field
  // The escape is sent percent-encoded, and the log line expected below shows it undecoded.
  auto get = fwtest::fetch(port_, "GET /x?%1b HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  ASSERT_TRUE(get);
  EXPECT_EQ(get->status, 404);

  // Each refusal has its line under the notifier's target: status, reason,
  // the peer and why, the outside text escaped; the framework adds none.
  std::vector<std::string> refusals;
  for (const auto& l : cap.sink().lines()) {
    EXPECT_FALSE(l.target.starts_with("tm_server")) << l.target << ": " << l.message;
    if (l.message.starts_with("Refused HTTP notification request from ")) {
      EXPECT_EQ(l.target, "tm_notify");
      EXPECT_EQ(l.level, tm_platform::log::Level::Warn);
      // The peer's port differs from one connection to the next, so it is replaced by a fixed word
      // before the lines are compared.
      refusals.push_back(std::regex_replace(l.message, std::regex("from 127\\.0\\.0\\.1:\\d+:"), "from PEER:"));
    }
  }
  // Comparing the whole list also proves the order and that the two accepted requests left no
  // refusal line.
  EXPECT_EQ(refusals, (std::vector<std::string>{
                          "Refused HTTP notification request from PEER: 403 Forbidden (Origin http://evil.example)",
                          "Refused HTTP notification request from PEER: 403 Forbidden (Host evil.example)",
                          "Refused HTTP notification request from PEER: 413 Payload Too Large (body over 65536 bytes)",
                          "Refused HTTP notification request from PEER: 403 Forbidden (Origin http://a\\tb)",
                          "Refused HTTP notification request from PEER: 404 Not Found (no route for GET /x?%1b)",
                      }));
}

// What the framework refuses before routing is answered in plain text with
// its reason and logged with why, as every other refusal is.
TEST_F(Intake, RefusedHeadsAreAnsweredAndLoggedAsOtherRefusals) {
  struct Case {
    std::string head;  // after the request line
    int status;
    std::string reply;
    std::string why;
  };
  const std::string ok = R"({"title": "T", "message": "M"})";
  // Carries the blank line that ends the head as well as the body, so a case puts its own headers
  // in front of it. The cases cannot use post(), which writes one valid Host of its own.
  const std::string sized = "Content-Length: " + std::to_string(ok.size()) + "\r\n\r\n" + ok;
  // Two Host headers are refused although each alone would pass, and port 99999 is above the
  // highest port, 65535. An unknown coding gives 501 only when chunked comes last, since then the
  // end of the body can still be found; gzip alone leaves it unknown and gives 400.
  const Case cases[] = {
      {"Host: 127.0.0.1\r\nHost: localhost\r\n" + sized, 400, "Bad Request", "2 Host headers"},
      {"Host: 127.0.0.1\r\nTransfer-Encoding: gzip\r\n\r\n" + ok, 400, "Bad Request", "Transfer-Encoding gzip"},
      {"Host: 127.0.0.1\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n", 501, "Not Implemented",
       "Transfer-Encoding gzip, chunked"},
      {"Host: 127.0.0.1:99999\r\n" + sized, 400, "Bad Request", "Host 127.0.0.1:99999"},
  };
  for (const Case& c : cases) {
    // A new capture for each case, so the list compared below holds the lines of this request
    // alone.
    tm_platform::log::ScopedCapture cap(tm_platform::log::Level::Trace);
    auto r = fwtest::fetch(port_, "POST /notify HTTP/1.1\r\nConnection: close\r\n" + c.head);
    ASSERT_TRUE(r) << c.why;
    EXPECT_EQ(r->status, c.status) << c.why;
    EXPECT_EQ(r->body, c.reply) << c.why;
    EXPECT_EQ(r->headers.get("Content-Type").value_or(""), "text/plain; charset=UTF-8") << c.why;
    EXPECT_FALSE(queue().try_recv()) << c.why;
    std::vector<std::string> refusals;
    for (const auto& l : cap.sink().lines()) {
      if (!l.message.starts_with("Refused HTTP notification request from ")) continue;
      EXPECT_EQ(l.target, "tm_notify");
      EXPECT_EQ(l.level, tm_platform::log::Level::Warn);
      refusals.push_back(std::regex_replace(l.message, std::regex("from 127\\.0\\.0\\.1:\\d+:"), "from PEER:"));
    }
    // The list must hold exactly one line, so a refusal logged twice fails as well as one not
    // logged.
    EXPECT_EQ(refusals, (std::vector<std::string>{fmt::format("Refused HTTP notification request from PEER: {} {} ({})",
                                                              c.status, c.reply, c.why)}));
  }
}

// A chunked body is read as a sized one, within the same limit.
TEST_F(Intake, ChunkedBodiesAreReadLikeSizedOnes) {
  // Sends the whole request at once, each piece as its length in hexadecimal, a line break, the
  // bytes and another line break. The 14 bytes of {"title": "T"} go out with the length "e". The
  // chunk of length 0 ends the body.
  auto chunked = [&](const std::vector<std::string>& pieces) {
    std::string req =
        "POST /notify HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nContent-Type: application/json\r\n"
        "Transfer-Encoding: chunked\r\n\r\n";
    for (const auto& p : pieces) req += fmt::format("{:x}\r\n{}\r\n", p.size(), p);
    req += "0\r\n\r\n";
    auto r = fwtest::fetch(port_, req);
    EXPECT_TRUE(r.has_value());
    return r.value_or(fwtest::Reply{});
  };
  // The pieces as a client sends them: the header first, each chunk after it.
  {
    fwtest::Client c(port_);
    ASSERT_TRUE(c.connected());
    ASSERT_TRUE(c.send("POST /notify HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                       "Transfer-Encoding: chunked\r\n\r\n"));
    // The split falls inside the object, so neither chunk is valid JSON alone. The pauses make it
    // likely that the intake reads them separately and has to join them.
    for (std::string piece : {R"({"title": "A", )", R"("message": "B"})"}) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      ASSERT_TRUE(c.send(fmt::format("{:x}\r\n{}\r\n", piece.size(), piece)));
    }
    ASSERT_TRUE(c.send("0\r\n\r\n"));
    auto r = c.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200) << r->body;
    auto got = queue().try_recv();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->request, (NotificationRequest{"A", "B", std::nullopt}));
  }
  auto ok = chunked({R"({"title": "T", )", R"("message": "M", "sender": "S"})"});
  EXPECT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(ok.body, "OK");
  auto item = queue().try_recv();
  ASSERT_TRUE(item);
  EXPECT_EQ(item->request, (NotificationRequest{"T", "M", "S"}));

  auto bad = chunked({R"({"title": "T"})"});
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body, "Invalid JSON");

  // Over 64 KiB in pieces of 16 KiB: refused as a sized body over the limit is.
  std::vector<std::string> pieces{R"({"title": "T", "message": ")"};
  // Five pieces make 81920 bytes, while no single piece is over 65536, so the limit has to be kept
  // on the running total; no Content-Length gives it away beforehand.
  for (int i = 0; i < 5; ++i) pieces.push_back(std::string(16 * 1024, 'x'));
  pieces.push_back("\"}");
  auto big = chunked(pieces);
  EXPECT_EQ(big.status, 413);
  EXPECT_EQ(big.body, "Payload Too Large");
  EXPECT_FALSE(queue().try_recv());
}

TEST_F(Intake, AnIntakeToastIsTheReceiptUntilTheLeaseIsRetired) {
  tm_testsupport::TempDir home{"tm-notify-receipt"};
  // Must be set before the first lease write below, because the lease's folder is worked out from
  // this variable.
  tm_testsupport::EnvVar data("XDG_DATA_HOME", home.path());
  auto file = home.dir() / "timora" / "tm-notify" / "lease.json";
  // install() alone is not enough for a file to exist; the update with an empty change writes it.
  // Its result has two layers: the outer one is empty when there is no lease to change, the inner
  // one tells whether the write succeeded.
  n_.lease().install(CapabilityLease::fresh("h", tm_models::Instant::now()));
  auto written = n_.lease().update([](CapabilityLease&) {});
  ASSERT_TRUE(written && *written);
  EXPECT_NE(slurp(file).find("\"last_payload\": null"), std::string::npos);

  auto [stop_tx, stop_rx] = make_channel<StopSignal>(1);
  // The worker now owns the receiving end of the queue, so the test sees the outcome only through
  // the sink and the lease file. It has its own stop channel, apart from the intake's.
  std::thread worker(notification_worker, std::ref(n_), std::move(queue()), std::move(stop_rx), Pacing{});
  EXPECT_EQ(post("/notify", R"({"title": "T", "message": "M", "sender": "X"})").status, 200);
  // The receipt is written just after the toast.
  const std::string receipt = "\"sender\": \"X\",\n      \"title\": \"T\"";
  // Waits for the receipt and not for the toast, since the toast is shown first; the receipt being
  // there means that the sink has been called. Gives up after about 10 s.
  for (int i = 0; i < 1000 && slurp(file).find(receipt) == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(sink_->count(), 1u);
  EXPECT_EQ(sink_->summaries[0], "T (X)");
  EXPECT_NE(slurp(file).find(receipt), std::string::npos);

  // Shutdown removes the lease; a toast after that writes no new one.
  ASSERT_TRUE(n_.lease().retire().has_value());
  EXPECT_FALSE(std::filesystem::exists(file));
  EXPECT_EQ(post("/notify", R"({"title": "late", "message": "M"})").status, 200);
  // No receipt will appear after the lease is retired, so this wait goes by the number of toasts
  // instead.
  for (int i = 0; i < 3000 && sink_->count() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  (void)stop_tx.try_send({});
  worker.join();  // past the receipt step of the late toast
  EXPECT_EQ(sink_->count(), 2u);
  EXPECT_FALSE(std::filesystem::exists(file));
  // The worker has gone with the queue's receiving end: the caller hears so.
  auto gone = post("/notify", R"({"title": "T", "message": "M"})");
  // A missing receiver is told apart from a full queue, which gives 429.
  EXPECT_EQ(gone.status, 503);
  EXPECT_EQ(gone.body, "Service Unavailable");
}

// The second intake runs on the test's own thread, so the test could not get past the call if a
// failed bind did not make it return.
TEST(IntakePort, ATakenPortEndsTheThread) {
  tm_platform::log::ScopedCapture cap(tm_platform::log::Level::Info, "tm_notify");
  Notifier n{std::nullopt, "box"};
  auto [tx, rx] = make_channel<StopSignal>(1);
  // tx2 stays in scope and sends nothing, so the second intake's return is due to the port and not
  // to a stop.
  auto [tx2, rx2] = make_channel<StopSignal>(1);
  std::uint16_t port = tm_testsupport::free_port();
  std::thread first(http_intake, std::ref(n), std::move(rx), port);
  // The first intake must be listening before the second call, or the second could take the port
  // itself and run on.
  for (int i = 0; i < 200 && !fwtest::Client(port).connected(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  http_intake(n, std::move(rx2), port);  // returns at once
  EXPECT_EQ(cap.sink().count("Failed to start HTTP server: "), 1u);
  (void)tx.try_send({});
  first.join();
  // One line for two runs: the intake that never started does not report that it stopped.
  EXPECT_EQ(cap.sink().count("HTTP server thread stopped"), 1u);
}

TEST(NotificationRequestReader, Table) {
  struct Case {
    const char* json;
    std::optional<NotificationRequest> want;
  };
  // "sender" and "watcher" are two names of one field, so giving both is refused just as a
  // repeated title is. Unknown keys are skipped. The array form needs exactly three elements, so a
  // missing sender must be written as null, and no value is converted from another type.
  const Case cases[] = {
      {R"({"title":"T","message":"M"})", NotificationRequest{"T", "M", std::nullopt}},
      {R"({"title":"T","message":"M","sender":"S","other":[1]})", NotificationRequest{"T", "M", "S"}},
      {R"({"watcher":"W","title":"T","message":"M"})", NotificationRequest{"T", "M", "W"}},
      {R"(["T","M","S"])", NotificationRequest{"T", "M", "S"}},
      {R"({"title":"T","message":"M","sender":"S","watcher":"W"})", std::nullopt},
      {R"({"title":"T","title":"U","message":"M"})", std::nullopt},
      {R"({"title":1,"message":"M"})", std::nullopt},
      {R"({"title":"T","message":"M","sender":5})", std::nullopt},
      {R"(["T","M"])", std::nullopt},
      {R"(["T","M",null,1])", std::nullopt},
      {R"("T")", std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = read_notification_request(c.json);
    EXPECT_EQ(r.has_value(), c.want.has_value()) << c.json;
    // A mismatch in has_value() is already reported above; the guard keeps the comparison from
    // reading an empty result.
    if (r && c.want) {
      EXPECT_EQ(*r, *c.want) << c.json;
    }
  }
}

}  // namespace
}  // namespace tm_notify
