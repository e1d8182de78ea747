// The client's requests byte for byte, and its handling of replies the real
// server never sends, against the recording stub.
#include <gtest/gtest.h>

#include "tm_testsupport/recording_stub.hpp"
#include "tm_client/blocking.hpp"
#include "tm_testsupport/env_var.hpp"
#include "tm_testsupport/temp_dir.hpp"

namespace tm_client {
namespace {

using tm_client_test::Recorded;
using tm_client_test::RecordingStub;
using tm_client_test::StubReply;
using tm_models::Event;
using tm_models::Instant;
using tm_models::Span;

// A complete info reply. Later tests also use it cut short and with text after it, to show that
// near misses are refused.
constexpr std::string_view kInfo =
    R"({"hostname":"h","version":"v0","testing":false,"profile":"default","device_id":"dev"})";

// Gives each test a private lock folder and a helper that connects clients to its stub. locks_
// must precede xdg_, which reads its path.
class ClientStubTest : public ::testing::Test {
 protected:
  // Each client gets a new number in its name, so several in one test do not meet each other's
  // lock. It throws on failure because gtest's ASSERT macros cannot be used in a function that
  // returns a value.
  blocking::TmClient client(const RecordingStub& stub, std::optional<std::string> key = std::nullopt) {
    auto c = blocking::TmClient::create("127.0.0.1", stub.port(), "stub-test-" + std::to_string(next_++), key);
    if (!c) throw std::runtime_error(c.error().to_string());
    return std::move(*c);
  }
  tm_testsupport::TempDir locks_{"tm-client-stub"};
  tm_testsupport::EnvVar xdg_{"XDG_DATA_HOME", locks_.path()};
  int next_ = 0;
};

// A fixed event with no id, so its JSON is known in advance: "id":null and a duration of 1.5 from
// 1,500,000,000 ns.
Event sample() {
  Event e;
  e.timestamp = *Instant::from_civil(2024, 1, 2, 3, 4, 5, 0);
  e.duration = Span::from_nanos(1'500'000'000);
  e.data["app"] = "x";
  return e;
}

// Makes the calls first, then compares everything the stub recorded with a list in the same order.
// A call added above needs its entry at the same place in the list.
TEST_F(ClientStubTest, RequestsAreExact) {
  // The order of the checks matters. The count path contains "/events/" and a single event's path
  // contains "/events", so the more specific test has to come first; the last GET case answers for
  // a single bucket.
  RecordingStub stub([](const Recorded& r) {
    if (r.line.starts_with("GET /api/0/info ")) return StubReply{200, std::string(kInfo)};
    if (r.line.find("/count") != std::string::npos) return StubReply{200, "7"};
    if (r.line.starts_with("GET /api/0/buckets/ ")) return StubReply{200, "{}"};
    if (r.line.starts_with("GET ") && r.line.find("/events/") != std::string::npos) {
      return StubReply{200, R"({"id":9,"timestamp":"2024-01-02T03:04:05Z","duration":1.0,"data":{}})"};
    }
    if (r.line.starts_with("GET ") && r.line.find("/events") != std::string::npos) return StubReply{200, "[]"};
    if (r.line.starts_with("GET ")) return StubReply{200, R"({"id":"b","type":"t","client":"c","hostname":"h"})"};
    // Writes get an empty body and still succeed, so those calls do not need one.
    return StubReply{200, ""};
  });
  auto c = client(stub);
  const std::string port = std::to_string(stub.port());
  // 120 ms, to see the fraction in the query: it is sent as .120, with the colons and the plus
  // sign percent-encoded.
  const auto start = *Instant::from_civil(2024, 1, 2, 3, 4, 5, 120'000'000);
  const auto end = *Instant::from_civil(2024, 1, 3, 0, 0, 0, 0);

  ASSERT_TRUE(c.get_info());
  ASSERT_TRUE(c.get_buckets());
  ASSERT_TRUE(c.get_bucket("a b"));
  tm_models::Bucket slash;
  slash.id = "x/y";
  slash._type = "t";
  slash.client = "c";
  slash.hostname = "h";
  ASSERT_TRUE(c.create_bucket(slash));
  ASSERT_TRUE(c.get_events("b", std::nullopt, std::nullopt, std::nullopt));
  // The limit appears alone here; parameters that are not given are left out of the query rather
  // than sent empty.
  ASSERT_TRUE(c.get_events("b", std::nullopt, std::nullopt, 100));
  ASSERT_TRUE(c.get_events("b", start, end, 5));
  ASSERT_TRUE(c.get_event_count("b", start, std::nullopt));
  ASSERT_TRUE(c.get_event("b", 9));
  ASSERT_TRUE(c.insert_events("b", {sample(), sample()}));
  ASSERT_TRUE(c.heartbeat("b", sample(), 120.0));
  ASSERT_TRUE(c.heartbeat("b", sample(), 0.25));
  // A very large pulse time must go out in plain digits, a 1 and 21 zeros, not in exponent form.
  ASSERT_TRUE(c.heartbeat("b", sample(), 1e21));
  // A negative id is passed on as it is; judging it is left to the server.
  ASSERT_TRUE(c.delete_event("b", -3));

  const std::string ev = R"({"id":null,"timestamp":"2024-01-02T03:04:05Z","duration":1.5,"data":{"app":"x"}})";
  struct Want { std::string line; std::string body; };
  const Want want[] = {
      {"GET /api/0/info HTTP/1.1", ""},
      {"GET /api/0/buckets/ HTTP/1.1", ""},
      {"GET /api/0/buckets/a%20b HTTP/1.1", ""},
      {"POST /api/0/buckets/x%2Fy HTTP/1.1",
       R"({"id":"x/y","type":"t","client":"c","hostname":"h","created":null,"data":{},)"
       R"("metadata":{"start":null,"end":null},"events":null,"last_updated":null})"},
      {"GET /api/0/buckets/b/events HTTP/1.1", ""},
      {"GET /api/0/buckets/b/events?limit=100 HTTP/1.1", ""},
      {"GET /api/0/buckets/b/events?start=2024-01-02T03%3A04%3A05.120%2B00%3A00"
       "&end=2024-01-03T00%3A00%3A00%2B00%3A00&limit=5 HTTP/1.1", ""},
      {"GET /api/0/buckets/b/events/count?start=2024-01-02T03%3A04%3A05.120%2B00%3A00 HTTP/1.1", ""},
      {"GET /api/0/buckets/b/events/9 HTTP/1.1", ""},
      {"POST /api/0/buckets/b/events HTTP/1.1", "[" + ev + "," + ev + "]"},
      {"POST /api/0/buckets/b/heartbeat?pulsetime=120 HTTP/1.1", ev},
      {"POST /api/0/buckets/b/heartbeat?pulsetime=0.25 HTTP/1.1", ev},
      {"POST /api/0/buckets/b/heartbeat?pulsetime=1000000000000000000000 HTTP/1.1", ev},
      {"DELETE /api/0/buckets/b/events/-3 HTTP/1.1", ""},
  };
  auto got = stub.requests();
  // An equal count also shows that creating the client sends no request of its own and that
  // nothing is sent twice.
  ASSERT_EQ(got.size(), std::size(want));
  for (std::size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(got[i].line);
    EXPECT_EQ(got[i].line, want[i].line);
    EXPECT_EQ(got[i].body, want[i].body);
    EXPECT_EQ(got[i].header("Host"), "127.0.0.1:" + port);
    EXPECT_FALSE(got[i].has_header("Authorization"));
    // With "Expect: 100-continue" the body would wait for the server's go-ahead; the client must
    // send it right away.
    EXPECT_FALSE(got[i].has_header("Expect"));
    const bool post = got[i].line.starts_with("POST");
    // Content-Type belongs to requests with a body, so GET and DELETE must not carry it.
    EXPECT_EQ(got[i].has_header("Content-Type"), post);
    if (post) {
      EXPECT_EQ(got[i].header("Content-Type"), "application/json");
      EXPECT_EQ(got[i].header("Content-Length"), std::to_string(want[i].body.size()));
    }
  }
}

TEST_F(ClientStubTest, KeyTravelsOnlyInItsHeader) {
  RecordingStub stub([](const Recorded&) { return StubReply{500, "{\"message\":\"no\"}"}; });
  // The tab inside the key must reach the header unchanged.
  auto c = client(stub, std::string("k\tey"));
  auto r = c.heartbeat("b", sample(), 1.0);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "HTTP status server error (500 Internal Server Error) for url (http://127.0.0.1:" +
                                       std::to_string(stub.port()) + "/api/0/buckets/b/heartbeat?pulsetime=1): no");
  // Looks for the part after the tab, since a tab printed in escaped form would hide the key from
  // a search for the whole of it.
  EXPECT_EQ(r.error().debug_string().find("ey"), std::string::npos);
  ASSERT_TRUE(c.create_bucket("b", "t").error().status() == 500);
  auto got = stub.requests();
  ASSERT_EQ(got.size(), 2u);
  for (const auto& g : got) EXPECT_EQ(g.header("Authorization"), "Bearer k\tey");
  // The two-argument create_bucket sends the client's own name, and the first client of a test has
  // number 0.
  EXPECT_NE(got[1].body.find("\"client\":\"stub-test-0\""), std::string::npos) << got[1].body;
}

// Feeds one client a series of statuses and bodies, good and bad. That it is the same client
// throughout is part of the test: no failure may spoil the next call.
TEST_F(ClientStubTest, StatusesAndBadBodies) {
  std::string next_body;
  int next_status = 200;
  bool cut = false;
  // Reads the three variables at each request, so a change made through reply() applies from the
  // next call on.
  RecordingStub stub([&](const Recorded&) { return StubReply{next_status, next_body, "application/json", cut}; });
  auto c = client(stub);
  // Sets all three values every time, so a cut-off reply does not carry over to the next case.
  auto reply = [&](int status, std::string body, bool cut_off = false) {
    next_status = status;
    next_body = std::move(body);
    cut = cut_off;
  };

  // Status rules: 304 and 600 pass; 400-599 fail and their bodies are not read.
  for (int status : {201, 304, 399, 600}) {
    reply(status, "");
    EXPECT_TRUE(c.create_bucket("b", "t")) << status;
  }
  for (int status : {400, 404, 422, 500, 503, 599}) {
    // "[]" is a valid list of events, so these calls can fail only because of the status.
    reply(status, "[]");
    auto r = c.get_events("b", std::nullopt, std::nullopt, std::nullopt);
    ASSERT_FALSE(r) << status;
    EXPECT_EQ(r.error().kind(), HttpErrorKind::Status);
    EXPECT_EQ(r.error().status(), status);
    EXPECT_EQ(r.error().to_string().rfind(status < 500 ? "HTTP status client error (" : "HTTP status server error (", 0), 0u);
  }
  reply(599, "");
  const std::string text599 = c.delete_event("b", 1).error().to_string();
  EXPECT_NE(text599.find("(599 "), std::string::npos) << text599;
  // 401 with a body that would read as data is still an error.
  reply(401, "7");
  EXPECT_FALSE(c.get_event_count("b", std::nullopt, std::nullopt));

  // 200 arrays inside one another: well-formed JSON that must end as a decode error in every call
  // it is given to.
  std::string deep(200, '[');
  deep += std::string(200, ']');
  struct Bad { std::string body; bool cut_off; };
  // A count must be one whole number and nothing else: 5.0 is a fraction form, and "7 7" has text
  // after the value.
  const Bad bad[] = {
      {"5.0", false}, {"7 7", false}, {"", false}, {"not json", false}, {"[", false}, {deep, false},
      {"7", true},  // the body breaks off: whatever arrived is not trusted
  };
  for (const auto& b : bad) {
    reply(200, b.body, b.cut_off);
    auto r = c.get_event_count("b", std::nullopt, std::nullopt);
    ASSERT_FALSE(r) << b.body;
    EXPECT_EQ(r.error().kind(), HttpErrorKind::Decode) << b.body;
    EXPECT_EQ(r.error().to_string().rfind("error decoding response body for url (", 0), 0u);
    // The decode error carries its cause, so the reason is not lost behind the general text.
    ASSERT_TRUE(r.error().source());
  }
  // Zero is a valid count and must not be mistaken for a failure.
  reply(200, "0");
  EXPECT_EQ(c.get_event_count("b", std::nullopt, std::nullopt).value(), 0);
  // In turn: members missing, nested arrays instead of an object, text after a complete object,
  // and an object cut after 20 characters.
  for (const std::string& body : {std::string(R"({"hostname":"h"})"), deep, std::string(kInfo) + "{}",
                                  std::string(kInfo).substr(0, 20)}) {
    reply(200, body);
    auto r = c.get_info();
    ASSERT_FALSE(r) << body;
    EXPECT_EQ(r.error().kind(), HttpErrorKind::Decode);
  }
  // Each body is wrong for all three calls, either in its outer shape or in its members. The last
  // is a map, as get_buckets expects, but its bucket lacks members.
  for (const std::string& body : {std::string("[{\"timestamp\":1,\"data\":{}}]"), "[" + deep + "]",
                                  std::string("{\"b\":{\"type\":\"t\"}}")}) {
    reply(200, body);
    EXPECT_EQ(c.get_events("b", std::nullopt, std::nullopt, std::nullopt).error().kind(), HttpErrorKind::Decode);
    EXPECT_EQ(c.get_buckets().error().kind(), HttpErrorKind::Decode);
    EXPECT_EQ(c.get_bucket("b").error().kind(), HttpErrorKind::Decode);
  }
  // A reply that breaks off fails a call that reads it, not one that drops it.
  reply(200, "{\"id\":1", true);
  // The same broken reply gives two results: get_event needs the body and fails, while heartbeat
  // goes by the status 200 and succeeds.
  EXPECT_EQ(c.get_event("b", 1).error().kind(), HttpErrorKind::Decode);
  EXPECT_TRUE(c.heartbeat("b", sample(), 1.0));
  reply(200, std::string(kInfo));
  EXPECT_TRUE(c.get_info()) << "the client goes on after every failure";
}

}  // namespace
}  // namespace tm_client
