// The JSON body guard through a real route (bucket creation).
#include <gtest/gtest.h>

#include "tm_testsupport/server_process.hpp"

namespace bbtest {
namespace {

const std::vector<std::string> kJson = {"Content-Type: application/json"};

TEST(JsonBody, MalformedIs400WellFormedWrongShapeIs422) {
  ServerProcess s;
  ASSERT_TRUE(s.ready()) << s.err();
  auto bad = s.request("POST", "/api/0/buckets/b1", "{\"id\":", kJson);
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->status, 400);
  EXPECT_EQ(bad->body, R"({"message":"Bad Request: parse error: EOF while parsing a value at line 1 column 6"})");
  auto shape = s.request("POST", "/api/0/buckets/b1", R"({"id":"b1","client":"c","hostname":"h"})", kJson);
  EXPECT_EQ(shape->status, 422);
  EXPECT_EQ(shape->body,
            R"({"message":"Unprocessable Entity: parse error: missing field `type` at line 1 column 39"})");
  auto ok = s.request("POST", "/api/0/buckets/b1", R"({"id":"b1","type":"t","client":"c","hostname":"h"})", kJson);
  EXPECT_EQ(ok->status, 200);
}

TEST(JsonBody, OverLimitBodyIsRefusedBeforeItIsSent) {
  ServerProcess s;
  ASSERT_TRUE(s.ready()) << s.err();
  // Announce more than the json limit (10^9 bytes) and send none of it: the
  // reply must come without the server waiting for the body.
  std::string req = "POST /api/0/buckets/b2 HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                    "Content-Length: 1000000001\r\n\r\n";
  auto r = s.raw(req);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 413);
  EXPECT_EQ(r->body.find("{\"message\""), std::string::npos) << "the framework's own error form";
}

}  // namespace
}  // namespace bbtest
