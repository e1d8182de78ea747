// Requests an attacker would send, against the real binary: none may pick a
// file's type, hang a worker, smuggle a second request or end the process.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <future>
#include <thread>

#include "tm_testsupport/server_process.hpp"

namespace bbtest {
namespace {

// Each test starts its own server process, waits until it is ready and judges the replies by
// status and, where needed, by body. Requests that need exact header bytes are written out in full
// and go through raw() or a Client, the others through request(). Damage that a status alone would
// not show is looked for afterwards, with a plain request or a stop.
const std::vector<std::string> kJson = {"Content-Type: application/json"};

Options with_args(std::vector<std::string> args) {
  Options o;
  o.args = std::move(args);
  return o;
}

TEST(Hostile, ANulInAWebClientPathIsRefused) {
  TempDir web;
  web.write("index.html", "<html>index</html>");
  web.write("js/app.js", "let a = 1;");
  ServerProcess s(with_args({"--webpath", web.path()}));
  ASSERT_TRUE(s.ready()) << s.err();
  EXPECT_EQ(s.request("GET", "/js/app.js")->status, 200);
  // %00 decodes to a NUL byte. A C string ends there, so the file opened would be app.js while the
  // full text still ends in .html.
  auto r = s.request("GET", "/js/app.js%00.html");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 422);
  EXPECT_NE(r->body, "let a = 1;");
}

TEST(Hostile, ANamedPipeInAServedFolderIsNotFoundAndBlocksNothing) {
  TempDir web;
  web.write("index.html", "<html>index</html>");
  web.write("js/app.js", "let a = 1;");
  // Opening a pipe for reading normally blocks until a writer opens it, and no writer ever comes
  // here.
  ASSERT_EQ(::mkfifo((web.path() + "/js/pipe.js").c_str(), 0600), 0);
  TempDir custom;
  ASSERT_EQ(::mkfifo((custom.path() + "/pipe.html").c_str(), 0600), 0);
  ServerProcess s(with_args({"--webpath", web.path(), "--custom-static", "extra=" + custom.path()}));
  ASSERT_TRUE(s.ready()) << s.err();
  std::vector<std::future<int>> gets;
  // Eight requests at once, four for each folder: odd i asks for the web client's pipe, even i for
  // the custom one.
  for (int i = 0; i < 8; ++i)
    gets.push_back(std::async(std::launch::async, [&s, i] {
      auto r = s.request("GET", i % 2 ? "/js/pipe.js" : "/pages/extra/pipe.html");
      // No reply becomes 0, which fails the 404 check below instead of reading an empty result.
      return r ? r->status : 0;
    }));
  for (auto& g : gets) EXPECT_EQ(g.get(), 404);
  EXPECT_EQ(s.request("GET", "/api/0/info")->status, 200);
  EXPECT_EQ(s.stop(std::chrono::seconds(10)), 0);
}

// A body that would delete a bucket if it were read as the next request.
const std::string kSmuggled = "DELETE /api/0/buckets/victim HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";

TEST(Hostile, AnUntrustedTransferEncodingIsRefusedAndClosesTheConnection) {
  ServerProcess s;
  ASSERT_TRUE(s.ready()) << s.err();
  // The bucket has to exist first, or the last check could not tell whether the DELETE ran.
  ASSERT_EQ(s.request("POST", "/api/0/buckets/victim", R"({"id":"victim","type":"t","client":"c","hostname":"h"})",
                      kJson)
                ->status,
            200);
  struct Case {
    const char* coding;
    // The 400 cases lack a single, final chunked, so the body's end cannot be known. "gzip,
    // chunked" does end in chunked, but names a further coding and gets 501.
    int status;
  } cases[] = {{"xchunked", 400}, {"chunked, gzip", 400}, {"identity", 400}, {"chunked, chunked", 400},
               {"gzip, chunked", 501}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.coding);
    fwtest::Client client(s.port());
    ASSERT_TRUE(client.connected());
    // The DELETE stands where the body would begin, so taking the body as empty and reading on
    // would run it.
    ASSERT_TRUE(client.send(std::string("POST /api/0/buckets/x/events HTTP/1.1\r\nHost: 127.0.0.1\r\n") +
                            "Content-Type: application/json\r\nTransfer-Encoding: " + c.coding + "\r\n\r\n" +
                            kSmuggled));
    auto r = client.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->headers.get("Connection"), "close");
    EXPECT_TRUE(client.closed_by_server());
  }
  EXPECT_EQ(s.request("GET", "/api/0/buckets/victim")->status, 200);
}

TEST(Hostile, DuplicateHostHeadersAndAbsoluteFormTargets) {
  ServerProcess s;
  ASSERT_TRUE(s.ready()) << s.err();
  const std::string port = std::to_string(s.port());
  auto dup = s.raw("GET /api/0/info HTTP/1.1\r\nHost: 127.0.0.1\r\nHost: evil.example\r\nConnection: close\r\n\r\n");
  ASSERT_TRUE(dup);
  EXPECT_EQ(dup->status, 400);
  // The authority of an absolute-form target stands in for Host.
  auto ok = s.raw("GET http://127.0.0.1:" + port + "/api/0/info HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200);
  EXPECT_NE(ok->body.find("\"hostname\""), std::string::npos);
  // The Host header is the accepted one, so the refusal must come from the target's authority.
  auto evil = s.raw("GET http://evil.example/api/0/info HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  ASSERT_TRUE(evil);
  EXPECT_EQ(evil->status, 400);
}

TEST(Hostile, AQueryThatKeepsDoublingAValueIsRefusedAndTheServerGoesOn) {
  ServerProcess s;
  ASSERT_TRUE(s.ready()) << s.err();
  // 1 KiB doubled 20 times would be 1 GiB; the limit stops it before.
  std::string q = R"({"timeperiods":["2024-01-01T00:00:00Z/2024-01-02T00:00:00Z"],"query":["a = \")" +
                  std::string(1024, 'x') + R"(\";")";
  for (int i = 0; i < 20; ++i) q += R"(,"a = a + a;")";
  // The program returns only 1, so the refusal has to come from a value built on the way, not from
  // the result's size.
  q += R"(,"RETURN = 1;"]})";
  auto r = s.request("POST", "/api/0/query", q, kJson);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 400);
  // A query that fails to parse could be a 400 too; the message tells them apart.
  EXPECT_NE(r->body.find("Value too large"), std::string::npos) << r->body;
  EXPECT_EQ(s.request("GET", "/api/0/info")->status, 200);
  EXPECT_EQ(s.stop(), 0);
}

}  // namespace
}  // namespace bbtest
