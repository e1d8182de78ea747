// The client against the real tm-server.
#include <gtest/gtest.h>

#include "tm_client/blocking.hpp"
#include "tm_client/lib.hpp"
#include "tm_testsupport/env_var.hpp"
#include "tm_testsupport/server_process.hpp"

namespace tm_client {
namespace {

using tm_models::Event;
using tm_models::Instant;
using tm_models::Json;
using tm_models::Span;

// A moment on one fixed day, 2024-05-01. The result is dereferenced unchecked, so the arguments
// must form a valid time.
Instant at(unsigned h, unsigned m, unsigned s, std::uint32_t ns = 0) {
  return *Instant::from_civil(2024, 5, 1, h, m, s, ns);
}

// Builds an event without setting an id, as a client sends it. The app name is its whole data, so
// two events of the same app have equal data and can merge as heartbeats.
Event event(Instant t, Span d, std::string app) {
  Event e;
  e.timestamp = t;
  e.duration = d;
  e.data = Json::object();
  e.data["app"] = std::move(app);
  return e;
}

tm_models::Bucket bucket(std::string id) {
  tm_models::Bucket b;
  b.id = std::move(id);
  b._type = "currentwindow";
  b.client = "tm-client-test";
  b.hostname = "testhost";
  return b;
}

// Gives each test its own XDG_DATA_HOME, so its client locks do not meet those of a real client on
// the machine. locks_ comes first because xdg_ needs its path.
class ClientServerTest : public ::testing::Test {
 protected:
  tm_testsupport::TempDir locks_{"tm-client-bb"};
  tm_testsupport::EnvVar xdg_{"XDG_DATA_HOME", locks_.path()};
};

// Walks one bucket through its life: create, fill, list, count, clip, fetch and delete. Each step
// relies on the events the earlier ones left behind.
TEST_F(ClientServerTest, OperationsRoundTrip) {
  bbtest::ServerProcess s;
  ASSERT_TRUE(s.ready()) << s.err();
  auto c = blocking::TmClient::create("127.0.0.1", s.port(), "tm-sync", std::nullopt);
  ASSERT_TRUE(c) << c.error().to_string();
  ASSERT_TRUE(c->wait_for_start()) << "a running server answers at once";

  auto info = c->get_info();
  ASSERT_TRUE(info) << info.error().to_string();
  EXPECT_FALSE(info->device_id.empty());
  EXPECT_FALSE(info->hostname.empty());

  // The space, slash and question mark would each change the request path if sent raw, so this id
  // works only when it is percent-encoded as one segment.
  const std::string id = "win a/b?c";
  ASSERT_TRUE(c->create_bucket(bucket(id)));
  auto again = c->create_bucket(bucket(id));
  EXPECT_TRUE(again) << "304 for an existing bucket is success: " << again.error().to_string();

  auto all = c->get_buckets();
  ASSERT_TRUE(all) << all.error().to_string();
  ASSERT_EQ(all->count(id), 1u);
  EXPECT_EQ(all->at(id)._type, "currentwindow");
  auto one = c->get_bucket(id);
  ASSERT_TRUE(one) << one.error().to_string();
  EXPECT_EQ(one->id, id);
  EXPECT_EQ(one->hostname, "testhost");

  // Heartbeats with equal data within the pulse time merge into one event.
  ASSERT_TRUE(c->heartbeat(id, event(at(9, 0, 0), Span::zero(), "editor"), 10.0));
  // Five seconds after the first beat and within the pulse time of 10, so the first event grows to
  // 9:00:00 plus 5 s.
  ASSERT_TRUE(c->heartbeat(id, event(at(9, 0, 5), Span::zero(), "editor"), 10.0));
  // The merged event ends at 9:00:05, which leaves a gap of 25 s. That is more than 10, so a
  // second event starts.
  ASSERT_TRUE(c->heartbeat(id, event(at(9, 0, 30), Span::zero(), "editor"), 10.0));
  ASSERT_TRUE(c->insert_events(id, {event(at(10, 0, 0), Span::seconds(600), "shell")}));

  auto events = c->get_events(id, std::nullopt, std::nullopt, std::nullopt);
  ASSERT_TRUE(events) << events.error().to_string();
  // Three beats and one insert make three events: the shell one at 10:00:00, then the editor ones
  // at 9:00:30 and 9:00:00.
  ASSERT_EQ(events->size(), 3u);
  EXPECT_EQ((*events)[0].data["app"], "shell");  // newest first
  EXPECT_EQ((*events)[1].timestamp, at(9, 0, 30));
  EXPECT_EQ((*events)[2].timestamp, at(9, 0, 0));
  EXPECT_EQ((*events)[2].duration, Span::seconds(5));
  EXPECT_EQ(c->get_event_count(id, std::nullopt, std::nullopt).value(), 3);
  // Both editor events end before 9:30, so the shell event is the one left to count.
  EXPECT_EQ(c->get_event_count(id, at(9, 30, 0), std::nullopt).value(), 1);
  auto limited = c->get_events(id, std::nullopt, std::nullopt, 1);
  ASSERT_TRUE(limited);
  EXPECT_EQ(limited->size(), 1u);

  // A window clips the listed events; the single event comes back whole.
  auto clipped = c->get_events(id, at(10, 5, 0, 250'000'000), std::nullopt, std::nullopt);
  ASSERT_TRUE(clipped) << clipped.error().to_string();
  ASSERT_EQ(clipped->size(), 1u);
  EXPECT_EQ((*clipped)[0].timestamp, at(10, 5, 0, 250'000'000));
  ASSERT_TRUE((*clipped)[0].id);
  // The clipped copy keeps its event's id, and fetching by that id gives back the stored start and
  // the full 600 s.
  auto whole = c->get_event(id, *(*clipped)[0].id);
  ASSERT_TRUE(whole) << whole.error().to_string();
  EXPECT_EQ(whole->timestamp, at(10, 0, 0));
  EXPECT_EQ(whole->duration, Span::seconds(600));

  ASSERT_TRUE(c->delete_event(id, *whole->id));
  EXPECT_EQ(c->get_event_count(id, std::nullopt, std::nullopt).value(), 2);
  // Fetching a deleted id is a status error, not an empty success.
  auto gone = c->get_event(id, *whole->id);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().status(), 404);
}

// "." and ".." are special as path segments: URL normalization removes them, which would turn a
// bucket call into a call on a parent path. The test runs the bucket calls, and the settings read,
// with each.
TEST_F(ClientServerTest, DotBucketIdsReachTheServerUnchanged) {
  bbtest::ServerProcess s;
  ASSERT_TRUE(s.ready()) << s.err();
  auto c = blocking::TmClient::create("127.0.0.1", s.port(), "tm-sync", std::nullopt);
  ASSERT_TRUE(c) << c.error().to_string();
  // "a" beside them: a call meant for "." or ".." that reached another
  // route would show on it.
  ASSERT_TRUE(c->create_bucket(bucket("a")));
  ASSERT_TRUE(c->insert_events("a", {event(at(8, 0, 0), Span::seconds(1), "other")}));
  for (const std::string id : {".", ".."}) {
    SCOPED_TRACE(id);
    ASSERT_TRUE(c->create_bucket(bucket(id)));
    auto one = c->get_bucket(id);
    ASSERT_TRUE(one) << one.error().to_string();
    EXPECT_EQ(one->id, id);
    // The event's data holds the id itself, so a list that came from another bucket would be
    // noticed.
    ASSERT_TRUE(c->insert_events(id, {event(at(9, 0, 0), Span::seconds(60), id)}));
    // An hour after the inserted event, with a pulse time of 0 and no gap allowed, so this beat
    // stays a second event.
    ASSERT_TRUE(c->heartbeat(id, event(at(10, 0, 0), Span::zero(), id), 0.0));
    auto events = c->get_events(id, std::nullopt, std::nullopt, std::nullopt);
    ASSERT_TRUE(events) << events.error().to_string();
    ASSERT_EQ(events->size(), 2u);
    EXPECT_EQ((*events)[1].data["app"], id);
    // The window opens at 8:30, before both events, so the text form lists the same two.
    auto texts = c->get_events_text(id, at(8, 30, 0), std::nullopt, std::nullopt);
    ASSERT_TRUE(texts) << texts.error().to_string();
    EXPECT_EQ(texts->events.size(), 2u);
    EXPECT_EQ(c->get_event_count(id, std::nullopt, std::nullopt).value(), 2);
    ASSERT_TRUE((*events)[0].id);
    auto newest = c->get_event(id, *(*events)[0].id);
    ASSERT_TRUE(newest) << newest.error().to_string();
    EXPECT_EQ(newest->timestamp, at(10, 0, 0));
    // Removes the newest event, the heartbeat at 10:00, and leaves the inserted one.
    ASSERT_TRUE(c->delete_event(id, *(*events)[0].id));
    EXPECT_EQ(c->get_event_count(id, std::nullopt, std::nullopt).value(), 1);
    // No setting was stored under this key, so the answer is null. A call that ended up on another
    // route would give something else or fail.
    auto setting = c->get_setting(id);
    ASSERT_TRUE(setting) << setting.error().to_string();
    EXPECT_TRUE(setting->is_null());
  }
  auto all = c->get_buckets();
  ASSERT_TRUE(all) << all.error().to_string();
  // Exactly "a", "." and "..": no create call made a bucket under another name.
  EXPECT_EQ(all->size(), 3u);
  EXPECT_TRUE(all->contains(".") && all->contains(".."));
  EXPECT_EQ(c->get_event_count("a", std::nullopt, std::nullopt).value(), 1);
}

// After a failed call the same client object must go on working, so failures and successes
// alternate here on one client.
TEST_F(ClientServerTest, ErrorsLeaveTheClientUsable) {
  bbtest::ServerProcess s;
  ASSERT_TRUE(s.ready()) << s.err();
  // The host is kept as it was given: the error url below says localhost, not 127.0.0.1.
  auto c = blocking::TmClient::create("localhost", s.port(), "tm-sync", std::nullopt);
  ASSERT_TRUE(c) << c.error().to_string();
  auto missing = c->get_bucket("nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), HttpErrorKind::Status);
  EXPECT_EQ(missing.error().to_string(), "HTTP status client error (404 Not Found) for url (http://localhost:" +
                                             std::to_string(s.port()) +
                                             "/api/0/buckets/nope): The requested bucket 'nope' does not exist");
  ASSERT_TRUE(c->create_bucket(bucket("b")));
  // The client sends the negative pulse time on, and the server refuses it; the 400 comes from its
  // reply.
  auto negative = c->heartbeat("b", event(at(9, 0, 0), Span::zero(), "x"), -1.0);
  ASSERT_FALSE(negative);
  EXPECT_EQ(negative.error().status(), 400);
  EXPECT_TRUE(c->get_info()) << "the next call works normally";
  EXPECT_FALSE(c->insert_events("nope", {event(at(9, 0, 0), Span::zero(), "x")}));
  // Neither the refused heartbeat nor the insert into the missing bucket left an event in "b".
  EXPECT_EQ(c->get_events("b", std::nullopt, std::nullopt, std::nullopt).value().size(), 0u);
}

// Runs three clients against a server that demands a key: one without, one with the right key and
// one with a wrong key. Their names differ because two clients of the same name, host and port
// would meet the same lock.
TEST_F(ClientServerTest, ApiKeyGoesWithEveryRequest) {
  tm_testsupport::TempDir cfg;
  cfg.write("config.toml", "[auth]\napi_key = \"s3cret\"\n");
  bbtest::Options o;
  o.args = {"--config", cfg.path() + "/config.toml"};
  bbtest::ServerProcess s(o);
  ASSERT_TRUE(s.ready()) << s.err();

  auto keyless = TmClient::create("http", "127.0.0.1", s.port(), "keyless", std::nullopt);
  ASSERT_TRUE(keyless) << keyless.error().to_string();
  EXPECT_TRUE(keyless->get_info()) << "info needs no key";
  // Waiting for the server asks the info route, which is open, so it succeeds without a key too.
  EXPECT_TRUE(keyless->wait_for_start());
  auto refused = keyless->get_buckets();
  ASSERT_FALSE(refused);
  // The server's reason follows the status.
  EXPECT_EQ(refused.error().to_string(), "HTTP status client error (401 Unauthorized) for url (http://127.0.0.1:" +
                                             std::to_string(s.port()) +
                                             "/api/0/buckets/): Missing or invalid API key. Set 'Authorization: "
                                             "Bearer <key>' header.");

  auto keyed = TmClient::create("http", "127.0.0.1", s.port(), "keyed", std::string("s3cret"));
  ASSERT_TRUE(keyed) << keyed.error().to_string();
  ASSERT_TRUE(keyed->create_bucket(bucket("k")));
  ASSERT_TRUE(keyed->heartbeat("k", event(at(9, 0, 0), Span::zero(), "x"), 0.0));
  EXPECT_EQ(keyed->get_event_count("k", std::nullopt, std::nullopt).value(), 1);
  // A wrong key does not stop the client from being created; the server turns it down at the first
  // call that needs one.
  auto wrong = TmClient::create("http", "127.0.0.1", s.port(), "wrong", std::string("guess"));
  ASSERT_TRUE(wrong);
  auto w = wrong->get_bucket("k");
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().status(), 401);
  // The key must not leak into error texts, which may end up in logs: neither the plain nor the
  // debug form may contain it.
  EXPECT_EQ(w.error().to_string().find("guess"), std::string::npos);
  EXPECT_EQ(w.error().debug_string().find("guess"), std::string::npos);
}

// The short form takes a port and a name, and the host is 127.0.0.1. The second half checks that
// it shares its lock with the full form.
TEST_F(ClientServerTest, LoopbackForm) {
  bbtest::ServerProcess s;
  ASSERT_TRUE(s.ready()) << s.err();
  auto c = blocking::TmClient::create_loopback(s.port(), "tm-notify");
  ASSERT_TRUE(c) << c.error().to_string();
  EXPECT_EQ(c->baseurl().as_str(), "http://127.0.0.1:" + std::to_string(s.port()) + "/");
  auto info = c->get_info();
  ASSERT_TRUE(info) << info.error().to_string();
  EXPECT_FALSE(info->device_id.empty());
  EXPECT_EQ(info->profile, "") << "the loopback form reads four members";

  const std::string id = "tm-notify_" + c->hostname();
  ASSERT_TRUE(c->create_bucket(id, "tm-notify.heartbeat"));
  // Creating the bucket a second time must succeed as well, so a program can do it at each start.
  ASSERT_TRUE(c->create_bucket(id, "tm-notify.heartbeat"));
  auto b = c->get_bucket(id);
  ASSERT_TRUE(b) << b.error().to_string();
  // The two-argument create_bucket fills in client and hostname from the client object.
  EXPECT_EQ(b->client, "tm-notify");
  EXPECT_EQ(b->hostname, c->hostname());
  EXPECT_EQ(b->_type, "tm-notify.heartbeat");
  ASSERT_TRUE(c->heartbeat(id, event(Instant::now(), Span::zero(), "alive"), 120.0));

  // Another loopback client of the same name and port meets the lock; the
  // full form's "localhost" shares it too.
  auto second = TmClient::create_loopback(s.port(), "tm-notify");
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().to_string(), "Another instance is already running");
  // The host is compared without regard to case, and localhost counts as 127.0.0.1. The name and
  // port match too, so this client meets the lock that c still holds.
  auto third = TmClient::create("http", "LocalHost", s.port(), "tm-notify", std::nullopt);
  ASSERT_FALSE(third);
  ASSERT_NE(third.error().lock(), nullptr);
}

// One client object is shared by six threads without outside locking. Each thread makes 40
// inserts, and the final count of 6 * 40 = 240 shows that none was lost or doubled.
TEST_F(ClientServerTest, ConcurrentCallersEachGetAConnection) {
  bbtest::ServerProcess s;
  ASSERT_TRUE(s.ready()) << s.err();
  auto c = TmClient::create_loopback(s.port(), "tm-notify");
  ASSERT_TRUE(c) << c.error().to_string();
  ASSERT_TRUE(c->create_bucket("par", "t"));
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 6; ++t) {
    // t is copied because the loop goes on changing it. The rest is captured by reference, which
    // holds because every thread is joined before those objects go away.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 40; ++i) {
        // Each event has its own second: thread t starts at t * 1000 s and ends at most 391 s
        // later, so no two threads overlap.
        Event e = event(at(1, 0, 0) .saturating_add(Span::seconds(t * 1000 + i * 10)), Span::seconds(1),
                        "t" + std::to_string(t));
        if (!c->insert_events("par", {e})) ++failures;
        if (!c->get_info()) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(c->get_event_count("par", std::nullopt, std::nullopt).value(), 240);
}

// Covers both ways to meet a dead port: a plain call fails at once with a connect error, while
// wait_for_start keeps retrying until its time limit.
TEST_F(ClientServerTest, ClosedPortTimesOutAfterTheLimit) {
  const auto port = tm_testsupport::free_port();
  // The default schedule at a tenth of its length.
  ClientTimeouts timeouts;
  // The limit is a parameter so the test need not sit through the full wait. It also appears in
  // the message as "1 seconds".
  timeouts.start_limit = std::chrono::seconds(1);
  timeouts.start_first_pause = std::chrono::milliseconds(10);
  timeouts.start_min_attempt = std::chrono::milliseconds(50);
  auto c = blocking::TmClient::create("127.0.0.1", port, "tm-sync", std::nullopt, timeouts);
  ASSERT_TRUE(c) << c.error().to_string();
  auto refused = c->get_info();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), HttpErrorKind::Request);
  EXPECT_TRUE(refused.error().is_connect());
  EXPECT_EQ(refused.error().to_string(),
            "error sending request for url (http://127.0.0.1:" + std::to_string(port) + "/api/0/info)");

  // A steady clock, so a change of the system time cannot distort the measured wait.
  const auto begin = std::chrono::steady_clock::now();
  auto waited = c->wait_for_start();
  const auto took = std::chrono::steady_clock::now() - begin;
  ASSERT_FALSE(waited);
  EXPECT_EQ(waited.error().to_string(), "Server at http://127.0.0.1:" + std::to_string(port) +
                                            "/api/0/info not responding after 1 seconds of retrying");
  // The limit, not an attempt count, ends it.
  EXPECT_GE(took, std::chrono::milliseconds(990));
}

}  // namespace
}  // namespace tm_client
