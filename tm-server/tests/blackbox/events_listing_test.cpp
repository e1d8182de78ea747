// GET /api/0/buckets/<id>/events against the real binary: a listing sent
// from a staging file (no limit, or a limit above 1000) carries the same
// bytes and headers as the short listing built in memory, sees every write
// acknowledged before it, and keeps the error replies.
#include <gtest/gtest.h>

#include <sys/mount.h>
#include <unistd.h>

#include <cstdio>

#include "tm_models/json.hpp"
#include "tm_testsupport/server_process.hpp"

namespace bbtest {
namespace {

// Compares the two ways the server answers an event listing, using the one with limit=1000 as the
// reference for the staged ones. The fixture starts a fresh server for each of its tests, so
// buckets and event ids do not carry over; its helpers send requests and turn headers into
// comparable text. Other tests cover long listings on several kinds of connection, reads straight
// after writes, and error replies. The last test runs its own server on a tiny file system,
// because it has to fill the disk.
const std::vector<std::string> kJson = {"Content-Type: application/json"};

struct EventsListing : ::testing::Test {
  // A fatal failure here keeps the test body from running, so the tests need not check readiness
  // themselves.
  void SetUp() override { ASSERT_TRUE(server.ready()) << server.err(); }
  // A missing reply is recorded as a failure and becomes an empty Reply, so callers can read its
  // fields without a null check.
  fwtest::Reply call(const std::string& method, const std::string& target, const std::string& body = "") {
    auto r = server.request(method, target, body, method == "POST" ? kJson : std::vector<std::string>{});
    EXPECT_TRUE(r) << method << " " << target;
    return r ? *r : fwtest::Reply{};
  }
  void make_bucket(const std::string& id) {
    // A fatal assertion in a helper returns from the helper only; the calling test goes on.
    ASSERT_EQ(call("POST", "/api/0/buckets/" + id, R"({"id":")" + id + R"(","type":"t","client":"c","hostname":"h"})")
                  .status,
              200);
  }
  // The reply's headers in order, without the ones that name the moment.
  static std::string header_text(const fwtest::Reply& r) {
    // Starting with the status line makes one comparison cover the status and HTTP version as well
    // as the headers.
    std::string out = r.status_line + "\n";
    for (const auto& [name, value] : r.headers.entries())
      if (name != "Date") out += name + ": " + value + "\n";
    return out;
  }
  ServerProcess server;
};

TEST_F(EventsListing, StagedReplyHasTheBytesAndHeadersOfTheListInMemory) {
  make_bucket("b");
  make_bucket("empty");
  // The events mix overlapping times, a UTC offset, a fraction of a second, escapes, a surrogate
  // pair and nested data, so that a difference in how either path writes them shows up. On a fresh
  // server they get ids from 1 in this order, which the pinned text below relies on.
  ASSERT_EQ(call("POST", "/api/0/buckets/b/events",
                 R"([{"timestamp":"2024-01-01T10:00:00Z","duration":3600,"data":{"app":"a","n":1}},)"
                 R"({"timestamp":"2024-01-01T10:00:00Z","duration":60,"data":{"title":"say \"hi\"\\ \t\n\u0001"}},)"
                 R"({"timestamp":"2024-01-01T10:30:00Z","duration":0,"data":{"title":"Grüße, 日本 🙂 \ud83d\ude00"}},)"
                 R"({"timestamp":"2024-01-01T11:00:00.123456Z","duration":1.5,"data":{"o":{"k":[1,null,2.5e300]}}},)"
                 R"({"timestamp":"2024-01-01T12:00:00+02:00","duration":7200,"data":{}},)"
                 R"({"timestamp":"2024-01-02T00:00:00Z","duration":86400,"data":{"\u00e9\"k":"v"}}])")
                .status,
            200);
  // No bounds, one bound, both, a window of zero length, a reversed one, one after all the events,
  // and one with an offset. %2B stands for the plus sign, which a query string may otherwise read
  // as a space: 11:30+01:00 is 10:30Z.
  const char* windows[] = {
      "",
      "start=2024-01-01T10:30:00Z",
      "end=2024-01-01T10:45:00Z",
      "start=2024-01-01T10:15:00Z&end=2024-01-01T12:30:00Z",
      "start=2024-01-01T10:30:00Z&end=2024-01-01T10:30:00Z",
      "start=2024-01-01T13:00:00Z&end=2024-01-01T10:00:00Z",
      "start=2030-01-01T00:00:00Z",
      "start=2024-01-01T11:30:00%2B01:00&end=2024-01-02T06:00:00Z",
  };
  for (const char* bucket : {"b", "empty"}) {
    for (const char* w : windows) {
      // The base ends in "?" or "&", so a limit can be appended directly; sent as it is, it is the
      // query without a limit.
      const std::string base = std::string("/api/0/buckets/") + bucket + "/events?" + w + (*w ? "&" : "");
      // 1000 is the highest limit still answered from memory. Neither bucket comes near it, so no
      // limit used here cuts the list and the bodies must be equal.
      auto memory = call("GET", base + "limit=1000");
      ASSERT_EQ(memory.status, 200) << memory.body;
      EXPECT_EQ(memory.body.front(), '[');
      // A limit that is not a number is no error: it must give the same reply as no limit.
      for (const std::string& staged_query : {base, base + "limit=1001", base + "limit=not-a-number"}) {
        SCOPED_TRACE(staged_query);
        auto staged = call("GET", staged_query);
        EXPECT_EQ(staged.body, memory.body);
        EXPECT_FALSE(staged.chunked);
        EXPECT_EQ(header_text(staged), header_text(memory));
        // HEAD must repeat the headers of the GET, yet send no body.
        auto head = call("HEAD", staged_query);
        EXPECT_EQ(header_text(head), header_text(memory));
        EXPECT_TRUE(head.body.empty());
      }
    }
  }
  // Pinned texts, so that both paths cannot drift together.
  EXPECT_EQ(call("GET", "/api/0/buckets/empty/events").body, "[]");
  // The window cuts events to its bounds. Event 1 runs 10:00 to 11:00 and event 5, at 12:00+02:00,
  // runs 10:00Z to 12:00Z, so both become 10:29 with 120 seconds. Event 2 ended at 10:01 and drops
  // out; event 3, of zero length at 10:30, stays and comes first as the latest start.
  auto last = call("GET", "/api/0/buckets/b/events?start=2024-01-01T10:29:00Z&end=2024-01-01T10:31:00Z");
  EXPECT_EQ(last.body,
            R"([{"id":3,"timestamp":"2024-01-01T10:30:00Z","duration":0.0,"data":{"title":"Grüße, 日本 🙂 😀"}},)"
            R"({"id":1,"timestamp":"2024-01-01T10:29:00Z","duration":120.0,"data":{"app":"a","n":1}},)"
            R"({"id":5,"timestamp":"2024-01-01T10:29:00Z","duration":120.0,"data":{}}])")
      << last.body;
}

TEST_F(EventsListing, ALongListingIsWholeOnHttp10AndOnAKeptConnection) {
  make_bucket("big");
  std::string many = "[";
  // 1500 events go past the 1000 of the short listing. They share one timestamp and differ in
  // duration and data, so the comparison below also pins the order among equal times.
  for (int i = 0; i < 1500; ++i)
    many += std::string(i ? "," : "") + R"({"timestamp":"2024-02-01T00:00:00Z","duration":)" + std::to_string(i) +
            R"(,"data":{"i":)" + std::to_string(i) + "}}";
  ASSERT_EQ(call("POST", "/api/0/buckets/big/events", many + "]").status, 200);
  auto first = call("GET", "/api/0/buckets/big/events?limit=1000");
  auto all = call("GET", "/api/0/buckets/big/events");
  ASSERT_EQ(all.status, 200);
  EXPECT_EQ(all.headers.get("Content-Length"), std::to_string(all.body.size()));
  auto parsed = tm_models::parse_json(all.body);
  ASSERT_TRUE(parsed && parsed->is_array());
  EXPECT_EQ(parsed->size(), 1500u);
  // The first thousand are the short listing's, byte for byte.
  ASSERT_GT(first.body.size(), 2u);
  // The short listing's last byte is its closing bracket, so it is left out of the comparison; at
  // that position the long listing has the comma before event 1001.
  EXPECT_EQ(all.body.substr(0, first.body.size() - 1), first.body.substr(0, first.body.size() - 1));
  EXPECT_EQ(all.body[first.body.size() - 1], ',');

  // HTTP/1.0 gets the length and a close, as for a body in memory.
  const std::string host = "Host: 127.0.0.1:" + std::to_string(server.port()) + "\r\n";
  auto old = server.raw("GET /api/0/buckets/big/events HTTP/1.0\r\n" + host + "\r\n");
  ASSERT_TRUE(old);
  EXPECT_EQ(old->status_line, "HTTP/1.0 200 OK");
  EXPECT_TRUE(old->body == all.body);
  EXPECT_EQ(old->headers.get("Content-Length"), std::to_string(all.body.size()));
  EXPECT_EQ(old->headers.get("Connection"), "close");

  // Two listings and a heartbeat on one kept connection.
  fwtest::Client c(server.port());
  ASSERT_TRUE(c.connected());
  const std::string get = "GET /api/0/buckets/big/events HTTP/1.1\r\n" + host + "\r\n";
  // Both requests go out in one write, so the second reply has to begin right after the last byte
  // of the first; a wrong length would spoil the second read.
  ASSERT_TRUE(c.send(get + get));
  for (int i = 0; i < 2; ++i) {
    auto r = c.read();
    ASSERT_TRUE(r) << i;
    EXPECT_TRUE(r->body == all.body) << i;
  }
  // A further request gets a proper answer only if the listings left no stray bytes and the
  // connection open.
  ASSERT_TRUE(c.send("GET /api/0/info HTTP/1.1\r\n" + host + "\r\n"));
  auto info = c.read();
  ASSERT_TRUE(info);
  EXPECT_EQ(info->status, 200);
}

// Writes the server holds uncommitted are in a listing that follows them.
TEST_F(EventsListing, SeesEveryWriteAcknowledgedBeforeIt) {
  make_bucket("w");
  // The heartbeats come one second apart with equal data, well within the pulsetime of 60, so they
  // merge into one event whose duration grows: after the one at 10:00:04 the list still has one
  // entry, of 4 seconds.
  const std::string hb = "/api/0/buckets/w/heartbeat?pulsetime=60";
  for (int i = 0; i < 5; ++i) {
    const std::string ts = "2024-03-01T10:00:0" + std::to_string(i) + "Z";
    ASSERT_EQ(call("POST", hb, R"({"timestamp":")" + ts + R"(","duration":0,"data":{"a":1}})").status, 200);
    auto list = tm_models::parse_json(call("GET", "/api/0/buckets/w/events").body);
    ASSERT_TRUE(list && list->size() == 1u) << i;
    EXPECT_EQ((*list)[0]["duration"], static_cast<double>(i)) << i;
  }
  ASSERT_EQ(call("POST", "/api/0/buckets/w/events", R"([{"timestamp":"2024-03-02T00:00:00Z","duration":1,"data":{"b":2}}])")
                .status,
            200);
  auto list = tm_models::parse_json(call("GET", "/api/0/buckets/w/events?limit=5000").body);
  ASSERT_TRUE(list && list->size() == 2u);
  // The newest event comes first, so the one from 2 March is at index 0, before the merged
  // heartbeats of 1 March.
  EXPECT_EQ((*list)[0]["data"]["b"], 2);
  // And a bucket made a moment ago, then deleted.
  make_bucket("new");
  EXPECT_EQ(call("GET", "/api/0/buckets/new/events").body, "[]");
  ASSERT_EQ(call("DELETE", "/api/0/buckets/new").status, 200);
  EXPECT_EQ(call("GET", "/api/0/buckets/new/events").status, 404);
}

TEST_F(EventsListing, ErrorRepliesStayAsTheyWere) {
  make_bucket("b");
  // No limit and 5000 take the staged path, 5 the one in memory; all three must give the same
  // errors.
  for (const std::string q : {"", "?limit=5", "?limit=5000"}) {
    auto unknown = call("GET", "/api/0/buckets/nope/events" + q);
    EXPECT_EQ(unknown.status, 404) << q;
    EXPECT_EQ(unknown.body, R"({"message":"The requested bucket 'nope' does not exist"})") << q;
    auto head = call("HEAD", "/api/0/buckets/nope/events" + q);
    EXPECT_EQ(head.status, 404) << q;
    EXPECT_EQ(head.headers.get("Content-Length"), std::to_string(unknown.body.size())) << q;
    // Joins the bad start to whatever query there is: "?start=bad" or "?limit=5&start=bad".
    auto bad = call("GET", "/api/0/buckets/b/events" + (q.empty() ? std::string("?") : q + "&") + "start=bad");
    EXPECT_EQ(bad.status, 400) << q;
    EXPECT_EQ(bad.body,
              R"({"message":"Failed to parse starttime, datetime needs to be in rfc3339 format: premature end of input"})")
        << q;
    // This date is well formed, unlike the one above, but lies past April 2262, where a signed
    // 64-bit count of nanoseconds from 1970 ends. Only the status is pinned.
    auto far = call("GET", "/api/0/buckets/b/events" + (q.empty() ? std::string("?") : q + "&") + "end=2263-01-01T00:00:00Z");
    EXPECT_EQ(far.status, 400) << q;
  }
}

// Staging files are made beside the database; where none can be written
// the listing is a 500 with the reason, and short listings, which need
// none, still answer.
TEST(EventsListingStaging, AStagingFileThatCannotBeWrittenIs500) {
  TempDir dir{"tm-disk"};
  // Without root the mount is not even tried; a mount that fails for root skips the test too.
  if (::geteuid() != 0 || ::mount("tmpfs", dir.path().c_str(), "tmpfs", 0, "size=6m") != 0)
    GTEST_SKIP() << "needs root to mount a small tmpfs";
  // Locals are destroyed in reverse order, so this must stay between dir and server: the server
  // goes first, then the mount, then the folder.
  struct Unmount {
    std::string path;
    // MNT_DETACH takes the mount out of the tree even if a file on it is still open.
    ~Unmount() { ::umount2(path.c_str(), MNT_DETACH); }
  } unmount{dir.path()};
  Options o;
  o.args = {"--dbpath", dir.path() + "/sqlite.db"};
  ServerProcess server(o);
  ASSERT_TRUE(server.ready()) << server.err();
  ASSERT_EQ(server.request("POST", "/api/0/buckets/b", R"({"id":"b","type":"t","client":"c","hostname":"h"})", kJson)
                ->status,
            200);
  std::string many = "[";
  // About 1.5 MB of events: they fit on the 6 MB disk, but a listing of them needs about as much
  // again for its staging file.
  for (int i = 0; i < 1500; ++i)
    many += (i ? "," : "") + std::string(R"({"timestamp":"2024-01-01T10:00:00Z","duration":)") + std::to_string(i) +
            R"(,"data":{"title":")" + std::string(1000, 't') + R"("}})";
  ASSERT_EQ(server.request("POST", "/api/0/buckets/b/events", many + "]", kJson)->status, 200);
  {
    std::FILE* f = std::fopen((dir.path() + "/filler").c_str(), "wb");
    ASSERT_NE(f, nullptr);
    const std::string block(4096, 'f');
    // Flushing after each block makes a full disk show up in the loop condition instead of staying
    // hidden in the stream's buffer.
    while (std::fwrite(block.data(), 1, block.size(), f) == block.size() && std::fflush(f) == 0) {
    }
    std::fclose(f);
  }
  auto r = server.request("GET", "/api/0/buckets/b/events");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 500);
  EXPECT_TRUE(r->body.starts_with(R"({"message":"Failed to )")) << r->body.substr(0, 300);
  EXPECT_NE(r->body.find("No space left on device"), std::string::npos) << r->body.substr(0, 300);
  auto short_list = server.request("GET", "/api/0/buckets/b/events?limit=10");
  ASSERT_TRUE(short_list);
  EXPECT_EQ(short_list->status, 200);
}

}  // namespace
}  // namespace bbtest
