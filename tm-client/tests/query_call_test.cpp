// The query call's request and its reading of replies, against the stub.
#include <gtest/gtest.h>

#include "tm_testsupport/recording_stub.hpp"
#include "tm_client/blocking.hpp"
#include "tm_models/timestamp.hpp"
#include "tm_testsupport/env_var.hpp"
#include "tm_testsupport/temp_dir.hpp"

namespace tm_client {
namespace {

using tm_client_test::Recorded;
using tm_client_test::RecordingStub;
using tm_client_test::StubReply;

// Points XDG_DATA_HOME at a temporary folder, where the clients' lock files go. locks_ must be
// declared before xdg_, which reads its path while being constructed.
class QueryCall : public ::testing::Test {
 protected:
  tm_testsupport::TempDir locks_{"tm-client-query"};
  tm_testsupport::EnvVar xdg_{"XDG_DATA_HOME", locks_.path()};
};

tm_models::TimeInterval day() {
  return {tm_models::parse_timestamp("2024-05-01T04:00:00Z").value(),
          tm_models::parse_timestamp("2024-05-02T04:00:00Z").value()};
}

TEST_F(QueryCall, RequestAndReplies) {
  // The handler holds next by reference and returns it for each request, so assigning next before
  // a call scripts that call's reply.
  StubReply next{200, "[]"};
  RecordingStub stub([&](const Recorded&) { return next; });
  auto c = blocking::TmClient::create_loopback(stub.port(), "query-test");
  ASSERT_TRUE(c) << c.error().to_string();

  // Whitespace around the array is accepted, and the elements may be of different JSON types.
  next = StubReply{200, " \n[{\"duration\": 5}, 3] \n"};
  auto r = c->query("RETURN = 3;", {day()});
  ASSERT_TRUE(r) << r.error().to_string();
  ASSERT_EQ(r->size(), 2u);
  EXPECT_EQ((*r)[1], 3);
  auto sent = stub.requests().back();
  EXPECT_EQ(sent.line, "POST /api/0/query HTTP/1.1");
  EXPECT_EQ(sent.header("Content-Type"), "application/json");
  EXPECT_FALSE(sent.has_header("Authorization"));
  // The program is sent as an array of lines and the period as start/end joined by a slash, both
  // with a +00:00 offset.
  EXPECT_EQ(sent.body,
            R"({"query":["RETURN = 3;"],"timeperiods":["2024-05-01T04:00:00+00:00/2024-05-02T04:00:00+00:00"]})");

  next = StubReply{200, "[]"};
  ASSERT_TRUE(c->query("x", {day()}));
  EXPECT_TRUE(c->query("x", {day()})->empty());

  // Error statuses are the status kind; bodies that are no array decode errors.
  next = StubReply{400, R"({"message":"bad"})"};
  // The message from the reply's JSON body ends the error text, after the url.
  auto bad = c->query("x", {day()});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), HttpErrorKind::Status);
  EXPECT_EQ(bad.error().to_string(),
            "HTTP status client error (400 Bad Request) for url (http://127.0.0.1:" + std::to_string(stub.port()) +
                "/api/0/query): bad");
  // All arrive with status 200, so the body alone decides: an object, text after a complete array,
  // an unclosed array, a non-JSON word and an empty body are each decode errors.
  for (const char* body : {R"({"message":"x"})", "[1] x", "[1", "nope", ""}) {
    next = StubReply{200, body};
    auto e = c->query("x", {day()});
    ASSERT_FALSE(e) << body;
    EXPECT_EQ(e.error().kind(), HttpErrorKind::Decode) << body;
  }
}

TEST_F(QueryCall, NoServer) {
  // The stub lives just long enough to be given a port. Once its scope closes nothing listens
  // there, and a connection is refused.
  std::uint16_t port = 0;
  { RecordingStub gone([](const Recorded&) { return StubReply{}; }); port = gone.port(); }
  // Creating a client succeeds without a server; the failure shows at the first call.
  auto c = blocking::TmClient::create_loopback(port, "query-test-none");
  ASSERT_TRUE(c);
  auto r = c->query("x", {day()});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is_connect()) << r.error().to_string();
}

}  // namespace
}  // namespace tm_client
