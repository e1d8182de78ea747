// Downloads on the wire through the real transport: a whole document goes
// out with its length on HTTP/1.0 and 1.1, and a document that cannot be
// written is answered 500 with the reason, on a connection that stays usable.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "tm_testsupport/running_server.hpp"
#include "tm_platform/log.hpp"
#include "tm_platform/tcp.hpp"
#include "tm_server/endpoints/download.hpp"
#include "tm_server/endpoints/http.hpp"

namespace {

using namespace tm_server::endpoints;

// Gives the same text on each call, so tests can call it again for the expected body. It stops at
// the first row that reaches 100000 bytes, which is more than one 65536-byte read in fetch_raw.
std::string document() {
  std::string d;
  for (int i = 0; d.size() < 100000; ++i) d += "row " + std::to_string(i) + "\r\n";
  return d;
}

Outcome download(bool fail_after_writing) {
  // Static, so all requests of this test program share the four places, and the slots outlive each
  // reply that holds one.
  static DownloadSlots slots(4);
  DownloadJob j;
  j.content_type = "text/csv";
  j.content_disposition = attachment_disposition("x.csv");
  j.stage = [fail_after_writing](tm_platform::StagingFile f) -> tm_datastore::Result<tm_platform::StagingFile> {
    // The error takes the place of the file, so staged_download has no document to send and
    // answers 500.
    if (fail_after_writing) return std::unexpected(tm_datastore::DatastoreError::internal("disk full"));
    (void)f.write_all(document());
    return f;
  };
  // The braces receive the reason. For the broken route the log reads stage: InternalError("disk
  // full"), while the client is told only disk full.
  j.messages = {"staging: {}", "stage: {}", "rewind: {}"};
  j.slot = slots.take();
  return staged_download(std::move(j));
}

struct Wire : ::testing::Test {
  Wire() : server(fwtest::test_settings()) {
    EXPECT_TRUE(server.mount("/", {Route("GET", "/whole", [](Request&) { return download(false); }),
                                   Route("GET", "/broken", [](Request&) { return download(true); })}));
    // Started last, once both routes are mounted.
    running.emplace(server);
  }
  // Sends the request and reads until the server ends the connection; true
  // when it ended with a reset rather than an orderly close.
  bool fetch_raw(const std::string& request, std::string& received) {
    auto s = tm_platform::TcpStream::connect(*tm_platform::IpAddress::parse("127.0.0.1"), running->port(),
                                             std::chrono::seconds(5));
    EXPECT_TRUE(s);
    if (!s) return false;
    // Bounds a server that neither sends nor closes: the read then gives TimedOut, which fails the
    // test instead of hanging it.
    s->set_read_timeout(std::chrono::seconds(10));
    EXPECT_TRUE(s->write_all(request));
    for (;;) {
      std::size_t n = 0;
      auto io = s->read_some(received, 65536, n);
      // Goes on only while bytes arrive. Anything else ends the exchange, and only Io::Error
      // counts as a reset.
      if (io == tm_platform::TcpStream::Io::Ok && n > 0) continue;
      EXPECT_NE(io, tm_platform::TcpStream::Io::TimedOut);
      return io == tm_platform::TcpStream::Io::Error;
    }
  }
  HttpServer server;
  // Declared after the server it refers to, so it is destroyed first and does not outlive it.
  std::optional<fwtest::Running> running;
};

TEST_F(Wire, WholeDocumentGoesOutWithItsLength) {
  std::string got;
  // No Connection header is needed here: HTTP/1.0 closes after the reply by default, and fetch_raw
  // relies on that close to finish.
  EXPECT_FALSE(fetch_raw("GET /whole HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n", got));
  auto head_end = got.find("\r\n\r\n");
  ASSERT_NE(head_end, std::string::npos);
  EXPECT_TRUE(got.starts_with("HTTP/1.0 200 OK\r\n"));
  EXPECT_NE(got.find("Content-Disposition: attachment; filename=\"x.csv\"\r\n"), std::string::npos);
  EXPECT_NE(got.find("Content-Length: " + std::to_string(document().size()) + "\r\n"), std::string::npos);
  // Skips the four bytes of the blank-line marker. The first match is the end of the head, because
  // headers precede the body.
  EXPECT_EQ(got.substr(head_end + 4), document());

  auto r = fwtest::fetch(running->port(), "GET /whole HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  ASSERT_TRUE(r);
  // The staged length is known in advance, so HTTP/1.1 has no need of chunked encoding.
  EXPECT_FALSE(r->chunked);
  EXPECT_EQ(r->body, document());
}

TEST_F(Wire, ADocumentThatCannotBeWrittenIsAnswered500WithTheReason) {
  tm_platform::log::ScopedCapture capture;
  for (const char* version : {"HTTP/1.0", "HTTP/1.1"}) {
    SCOPED_TRACE(version);
    auto r = fwtest::fetch(running->port(),
                           std::string("GET /broken ") + version + "\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    ASSERT_TRUE(r) << "the reply is whole, not cut off";
    EXPECT_EQ(r->status, 500);
    EXPECT_EQ(r->body, R"({"message":"disk full"})");
    EXPECT_FALSE(r->headers.contains("Content-Disposition"));
  }
  // One log entry for each of the two HTTP versions tried above.
  EXPECT_EQ(capture.sink().count("stage: InternalError(\"disk full\")"), 2u);
  // The server goes on serving.
  auto r = fwtest::fetch(running->port(), "GET /whole HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, document());
}

}  // namespace
