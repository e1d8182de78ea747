// The sync engine through the blocking client: against a real tm-server,
// and against a recording stub for the exact requests of the pull naming.
#include <mutex>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "store_support.hpp"
#include "bucket_copy.hpp"
#include "tm_client/blocking.hpp"
#include "tm_http/http_server.hpp"
#include "tm_platform/log.hpp"
#include "tm_testsupport/env_var.hpp"
#include "tm_testsupport/server_process.hpp"

namespace tm_sync {
namespace {

using namespace tm_sync::testing;
using tm_models::Event;
using tm_models::Instant;
using tm_models::Json;
using tm_models::Span;
using tm_platform::log::Level;
using tm_platform::log::ScopedCapture;

// Overlapping events, so that every page cursor cuts through some of them.
std::vector<Event> overlapping(int n) {
  std::vector<Event> events;
  const Instant base = at("2024-04-01T00:00:00Z");
  // Starts lie 10 s apart while durations run from 5 s (i % 30 = 0) to 34.000003567 s (i % 30 =
  // 29). From i % 30 = 5, at 10.000000615 s, an event reaches past the next start, and the longest
  // cover three later starts. The odd nanoseconds expose any rounding on the way.
  for (int i = 0; i < n; ++i)
    events.push_back(event(*base.checked_add(Span::seconds(10 * i)), Span::from_nanos(5'000'000'000LL + i % 30 * 1'000'000'123LL),
                           {{"app", "editor"}, {"i", i}}));
  return events;
}

// Points XDG_DATA_HOME at a temporary folder for the length of a test, so nothing here depends on
// the user's own data folder.
class ClientLocks : public ::testing::Test {
 protected:
  tm_testsupport::TempDir locks_{"tm-sync-bb"};
  // Declared after locks_ because it reads that path; members are destroyed in reverse, so the
  // variable is restored before the folder goes.
  tm_testsupport::EnvVar xdg_{"XDG_DATA_HOME", locks_.path()};
};

// Runs a real server with a client and a ClientAccess on top. The base class is built first, so
// the environment is already redirected when the server and the client start.
class ServerSync : public ClientLocks {
 protected:
  ServerSync() {
    EXPECT_TRUE(server.ready()) << server.err();
    auto c = tm_client::blocking::TmClient::create("127.0.0.1", server.port(), "tm-sync", std::nullopt);
    // Throws because gtest's fatal ASSERT macros cannot be used in a constructor; without a client
    // no test could go on.
    if (!c) throw std::runtime_error(c.error().to_string());
    client.emplace(std::move(*c));
    access.emplace(*client);
  }
  // Every event of a server bucket, oldest first.
  std::vector<Event> server_events(const std::string& id) {
    auto r = client->get_events(id, std::nullopt, std::nullopt, std::nullopt);
    EXPECT_TRUE(r.has_value()) << r.error().to_string();
    if (!r) return {};
    // The client returns the newest event first, so the reverse iterators give the order in which
    // the tests build their events.
    return std::vector<Event>(r->rbegin(), r->rend());
  }

  bbtest::ServerProcess server;
  // Empty until the constructor body has seen the server ready. Destruction runs backwards:
  // access, then client, then server, so neither outlives what it talks to.
  std::optional<tm_client::blocking::TmClient> client;
  std::optional<ClientAccess> access;
  ScratchDir dir;
};

TEST_F(ServerSync, PushOfTwelveThousandEventsKeepsEveryDurationAndCount) {
  auto events = overlapping(12000);
  ASSERT_TRUE(client->create_bucket(bucket("w", "Host.A")));
  ASSERT_TRUE(client->insert_events("w", events));
  auto device = client->get_info()->device_id;
  Store staging(dir.file("sync.db"));
  ::testing::internal::CaptureStdout();
  auto r = sync_datastores(*access, staging.access, true, device, SyncSpec{});
  ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(r.has_value()) << r.error();
  ASSERT_EQ(r->size(), 1u);
  // No resume point, since the staging bucket did not exist before and the copy began at the
  // start.
  EXPECT_EQ((*r)[0], (BucketReport{"w", 12000, std::nullopt}));
  expect_same_events(staging.events("w"), events);
  // The host is normalised on the way: "Host.A" is lower-cased and its dot becomes an underscore.
  EXPECT_EQ(staging.ds.get_bucket("w")->hostname, "host_a");

  // A second push over unchanged data must add nothing; the count below would show duplicates that
  // a wrong resume point lets in.
  auto again = sync_datastores(*access, staging.access, true, device, SyncSpec{});
  ASSERT_TRUE(again.has_value()) << again.error();
  EXPECT_EQ((*again)[0].events_new, 0);
  EXPECT_EQ(staging.count("w"), 12000);
}

TEST_F(ServerSync, PullOfTwelveThousandEventsKeepsEveryDurationAndCount) {
  auto events = overlapping(12000);
  Store peer(dir.file("peer.db"));
  peer.add_bucket(bucket("w", "Peer-Host"));
  peer.add("w", events);
  ::testing::internal::CaptureStdout();
  auto r = sync_datastores(peer.access, *access, false, std::nullopt, SyncSpec{}, std::string("dev-peer"));
  ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(r.has_value()) << r.error();
  // A pulled bucket gets its own name, built from the id and the normalised host. "Peer-Host"
  // becomes "peer-host": the hyphen stays, unlike the dot in the push test.
  EXPECT_EQ((*r)[0], (BucketReport{"w-synced-from-peer-host", 12000, std::nullopt}));
  expect_same_events(server_events("w-synced-from-peer-host"), events);
  auto b = client->get_bucket("w-synced-from-peer-host");
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(b->hostname, "peer-host");
  // The origin entry keeps the host as the peer spelled it, although the bucket's name and
  // hostname use the normalised form.
  EXPECT_EQ(tm_models::to_json_text(b->data), R"({"$tm.sync.origin":"Peer-Host","$tm.sync.origin_device":"dev-peer"})");

  // The peer's newest event grew and an older one was edited meanwhile.
  auto stored = peer.events("w");
  Event grown = stored.back();
  grown.duration = Span::seconds(600);
  // The 100th event from the end (index 11900), well before the newest one, so a second pass that
  // looked only at the last event would miss the edit.
  Event edited = stored[stored.size() - 100];
  edited.data["app"] = "edited";
  peer.add("w", {grown, edited});
  ScopedCapture logs(Level::Info, "tm_sync::sync");
  auto again = sync_datastores(peer.access, *access, false, std::nullopt, SyncSpec{}, std::string("dev-peer"));
  ASSERT_TRUE(again.has_value()) << again.error();
  // Both changes replace events that already exist, so neither counts as new.
  EXPECT_EQ((*again)[0].events_new, 0);
  // Two events changed but exactly one line is expected: growth of the newest event is not
  // reported as an edit.
  EXPECT_EQ(logs.sink().count("   ~ Reconciled edited event at"), 1u);
  expect_same_events(server_events("w-synced-from-peer-host"), peer.events("w"));
}

TEST_F(ServerSync, ClientErrorsHaveTheirForms) {
  ScopedCapture logs(Level::Warn, "tm_sync::accessmethod");
  auto missing = access->get_bucket("nope");
  ASSERT_FALSE(missing.has_value());
  // The server's 404 becomes the same typed error a datastore would give, while the HTTP detail
  // survives only in the warning checked next.
  EXPECT_EQ(missing.error(), DatastoreError::no_such_bucket("nope"));
  EXPECT_EQ(logs.sink().count("kind: Status(404"), 1u);

  ASSERT_TRUE(access->create_bucket(bucket("w", "h")).has_value());
  EXPECT_TRUE(access->create_bucket(bucket("w", "h")).has_value()) << "an existing bucket counts as created";
  Store staging(dir.file("s.db"));
  DatastoreAccess ds(staging.ds);
  ASSERT_TRUE(ds.create_bucket(bucket("w", "h")).has_value());
  // The two access kinds differ here: the datastore reports a duplicate bucket, whereas the client
  // access above treats it as success.
  EXPECT_EQ(ds.create_bucket(bucket("w", "h")).error().kind, DatastoreError::Kind::BucketAlreadyExists);

  auto insert = access->insert_events("nope", {event("2024-05-01T10:00:00Z", 1, Json::object())});
  ASSERT_FALSE(insert.has_value());
  EXPECT_TRUE(insert.error().starts_with("HTTP status client error (404 Not Found) for url (")) << insert.error();
  auto beat = access->heartbeat("nope", event("2024-05-01T10:00:00Z", 1, Json::object()), 0);
  ASSERT_FALSE(beat.has_value());
  // Heartbeat failures carry the debug form of the HTTP error, while insert failures above carry
  // its display form; the test pins both.
  EXPECT_TRUE(beat.error().starts_with("tm_client::HttpError {")) << "the debug text: " << beat.error();
  EXPECT_TRUE(access->delete_events("w", {}).has_value());
  EXPECT_TRUE(access->debug_text().starts_with("TmClient(baseurl=")) << access->debug_text();
}

// A stand-in server that notes every request line and knows only buckets:
// the list is empty, a bucket exists once it was created, and every other
// request gets 500.
class RecordingServer {
 public:
  RecordingServer() : server_(settings()) {
    using tm_http::Outcome;
    using tm_http::Request;
    using tm_http::Response;
    // The handler captures this, so the object must stay in place while the server runs.
    auto handle = [this](Request& req) { return Outcome::success(answer(req)); };
    (void)server_.mount("/", {tm_http::Route("GET", "/<p..>", handle), tm_http::Route("POST", "/<p..>", handle),
                              tm_http::Route("DELETE", "/<p..>", handle)});
    // Ignites before the thread starts, so a failure can throw from the constructor with no
    // running thread left to join.
    auto ignited = server_.ignite();
    if (!ignited) throw std::runtime_error(ignited.error());
    // Started in the constructor body, when all members exist, including the mutex and containers
    // declared after thread_ that the handler uses.
    thread_ = std::thread([this] { server_.run(); });
  }
  ~RecordingServer() {
    // Stop must come before join, or join would wait on a run() that nobody ended; destroying a
    // thread that is still joinable would terminate the program.
    server_.stop();
    thread_.join();
  }
  std::uint16_t port() const { return server_.port(); }
  std::vector<std::string> lines() {
    // Returns a copy taken under the lock, since the server's thread may still be appending.
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  static tm_http::ServerSettings settings() {
    tm_http::ServerSettings s;
    // Port 0 lets the system choose a free port; tests read the real one through port().
    s.port = 0;
    s.workers = 1;
    s.stop_on_signals = false;
    return s;
  }
  tm_http::Response answer(tm_http::Request& req) {
    // Held for the whole answer, so it guards created_ as well as lines_.
    std::lock_guard lock(mu_);
    lines_.push_back(req.method() + " " + req.target());
    const auto& seg = req.segments();
    // Segments of "/api/0/buckets/" are api, 0 and buckets, so size 3 is the list and size 4 names
    // one bucket in seg[3]. The list stays empty even after a create.
    if (seg.size() == 3 && seg[2] == "buckets" && req.method() == "GET") return json(200, "{}");
    if (seg.size() == 4 && seg[2] == "buckets") {
      if (req.method() == "POST") {
        created_.insert(seg[3]);
        return json(200, "");
      }
      if (created_.contains(seg[3])) return json(200, bucket(seg[3], "h").to_json());
      return json(404, R"({"message":"no such bucket"})");
    }
    // An event count path has six segments and lands here, which ends the copy in the naming test.
    return json(500, R"({"message":"not here"})");
  }
  static tm_http::Response json(int status, std::string body) {
    return tm_http::Response::sized(status, "application/json", std::move(body));
  }

  tm_http::HttpServer server_;
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::string> lines_;
  std::set<std::string> created_;
};

TEST_F(ClientLocks, PullNamingRequestsGoInOrder) {
  RecordingServer stub;
  auto c = tm_client::blocking::TmClient::create("127.0.0.1", stub.port(), "tm-sync", std::nullopt);
  ASSERT_TRUE(c.has_value()) << c.error().to_string();
  ClientAccess server(*c);
  ScratchDir dir;
  Store peer(dir.file("peer.db"));
  peer.add_bucket(bucket("afk", "Work PC"));
  auto r = sync_datastores(peer.access, server, false, std::nullopt, SyncSpec{});
  ASSERT_FALSE(r.has_value()) << "the stub answers no event request";
  auto lines = stub.lines();
  // Must be fatal: resize below would pad a shorter list with empty strings and blur the failure.
  ASSERT_GE(lines.size(), 6u);
  // Only the naming steps are pinned; whatever the client sends after the failed count is left
  // open.
  lines.resize(6);
  // The expected order: look for a bucket under the raw host "Work PC", then under the normalised
  // "work_pc", then read the list; with no match, create the normalised name, read it back and ask
  // for its event count, which gets the 500.
  EXPECT_EQ(lines, (std::vector<std::string>{"GET /api/0/buckets/afk-synced-from-Work%20PC",
                                             "GET /api/0/buckets/afk-synced-from-work_pc", "GET /api/0/buckets/",
                                             "POST /api/0/buckets/afk-synced-from-work_pc",
                                             "GET /api/0/buckets/afk-synced-from-work_pc",
                                             "GET /api/0/buckets/afk-synced-from-work_pc/events/count"}));
}

}  // namespace
}  // namespace tm_sync
