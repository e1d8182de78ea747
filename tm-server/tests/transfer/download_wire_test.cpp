// Downloads on the wire through the real transport: a whole document ends
// normally on HTTP/1.0 and 1.1, a failure after the 200 reaches the client as
// a broken transfer (a reset, or a chunked body without its last chunk).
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

std::string document() {
  std::string d;
  for (int i = 0; d.size() < 100000; ++i) d += "row " + std::to_string(i) + "\r\n";
  return d;
}

Outcome download(bool fail_after_writing, DownloadThreads& threads) {
  static DownloadSlots slots(4);
  DownloadJob j;
  j.content_type = "text/csv";
  j.content_disposition = attachment_disposition("x.csv");
  j.stage = [fail_after_writing](tm_platform::StagingFile f) -> tm_datastore::Result<tm_platform::StagingFile> {
    if (fail_after_writing) return std::unexpected(tm_datastore::DatastoreError::internal("disk full"));
    (void)f.write_all(document());
    return f;
  };
  j.messages = {"pipe: {}", "staging: {}", "stage: {}", "rewind: {}", "copy: {}"};
  j.slot = slots.take();
  return start_download_stream(std::move(j), threads);
}

struct Wire : ::testing::Test {
  Wire() : server(fwtest::test_settings()) {
    EXPECT_TRUE(server.mount("/", {Route("GET", "/whole", [this](Request&) { return download(false, threads); }),
                                   Route("GET", "/broken", [this](Request&) { return download(true, threads); })}));
    running.emplace(server);
  }
  // Sends the request and reads until the server ends the connection; true
  // when it ended with a reset rather than an orderly close.
  bool fetch_raw(const std::string& request, std::string& received) {
    auto s = tm_platform::TcpStream::connect(*tm_platform::IpAddress::parse("127.0.0.1"), running->port(),
                                             std::chrono::seconds(5));
    EXPECT_TRUE(s);
    if (!s) return false;
    s->set_read_timeout(std::chrono::seconds(10));
    EXPECT_TRUE(s->write_all(request));
    for (;;) {
      std::size_t n = 0;
      auto io = s->read_some(received, 65536, n);
      if (io == tm_platform::TcpStream::Io::Ok && n > 0) continue;
      EXPECT_NE(io, tm_platform::TcpStream::Io::TimedOut);
      return io == tm_platform::TcpStream::Io::Error;
    }
  }
  DownloadThreads threads;  // joined after the server has let go of the bodies
  HttpServer server;
  std::optional<fwtest::Running> running;
};

TEST_F(Wire, WholeDocumentEndsNormally) {
  std::string got;
  EXPECT_FALSE(fetch_raw("GET /whole HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n", got));
  auto head_end = got.find("\r\n\r\n");
  ASSERT_NE(head_end, std::string::npos);
  EXPECT_TRUE(got.starts_with("HTTP/1.0 200 OK\r\n"));
  EXPECT_NE(got.find("Content-Disposition: attachment; filename=\"x.csv\"\r\n"), std::string::npos);
  EXPECT_EQ(got.find("Content-Length"), std::string::npos);
  EXPECT_EQ(got.substr(head_end + 4), document());

  auto r = fwtest::fetch(running->port(), "GET /whole HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->chunked);
  EXPECT_EQ(r->body, document());
}

TEST_F(Wire, FailureAfterTheReplyBreaksTheTransfer) {
  tm_platform::log::ScopedCapture capture;
  std::string got;
  EXPECT_TRUE(fetch_raw("GET /broken HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n", got));
  EXPECT_TRUE(got.empty() || got.starts_with("HTTP/1.0 200 OK\r\n"));
  // HTTP/1.1: the headers, then no last chunk.
  EXPECT_FALSE(fwtest::fetch(running->port(), "GET /broken HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"));
  EXPECT_EQ(capture.sink().count("stage: InternalError(\"disk full\")"), 2u);
  // The server goes on serving.
  auto r = fwtest::fetch(running->port(), "GET /whole HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, document());
}

}  // namespace
