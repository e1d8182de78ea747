// The export routes in process over an in-memory datastore: parameters are
// checked before the bucket, the replies' headers and the documents the
// datastore writes.
#include "resources_fixture.hpp"

#include <chrono>
#include <thread>

#include "tm_platform/log.hpp"
#include "tm_server/endpoints/download.hpp"

namespace restest {
namespace {

using tm_server::endpoints::DownloadSlots;
using tm_server::endpoints::Response;

// Handles both kinds of reply: errors and HEAD answers carry a plain body, exports a stream. A
// read that fails gives nullopt, so a broken export cannot pass for a short one. The stream is
// dropped at the end to free its place, so a second call on the same response would no longer see
// the document.
std::optional<std::string> body_of(Response& r) {
  if (!r.stream) return r.body;
  std::string s;
  char buf[4096];
  for (;;) {
    auto n = r.stream->read(buf);
    if (!n) return std::nullopt;
    if (*n == 0) break;
    s.append(buf, *n);
  }
  r.stream.reset();
  return s;
}

struct ExportRoutes : ResourcesFixture {
  // Runs after each test here and allows about ten seconds for places to come back, so that a
  // leaked download fails the test that caused it.
  void TearDown() override {
    for (int i = 0; i < 1000 && DownloadSlots::exports().in_use() != 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(DownloadSlots::exports().in_use(), 0u);
  }
};

TEST_F(ExportRoutes, CsvParametersAreCheckedFirst) {
  // The bucket is missing in every case, so the status tells how far the request got: 400 means a
  // parameter was refused before the bucket was looked up, 404 that the parameters passed. A limit
  // of abc is therefore not an error. With both times bad, the start is reported.
  struct Case {
    std::string query;
    int status;
    std::string message;
  } cases[] = {
      {"?start=yesterday", 400, "Failed to parse starttime, datetime needs to be in rfc3339 format: "},
      {"?start=", 400, "Failed to parse starttime, datetime needs to be in rfc3339 format: "},
      {"?start=1500-01-01T00:00:00Z", 400, "starttime 1500-01-01T00:00:00Z is outside the supported range (1677-2262)"},
      {"?end=2300-01-01T00:00:00Z", 400, "endtime 2300-01-01T00:00:00Z is outside the supported range (1677-2262)"},
      {"?start=bad&end=bad", 400, "Failed to parse starttime"},
      {"", 404, "The requested bucket 'nope' does not exist"},
      {"?limit=abc", 404, "The requested bucket 'nope' does not exist"},
  };
  for (const auto& c : cases) {
    auto r = call("GET", "/api/0/buckets/nope/export/csv" + c.query);
    EXPECT_EQ(r.status, c.status) << c.query;
    // Only the beginning is compared, as some expected texts stop before the parser's own reason.
    EXPECT_TRUE(message_of(r).starts_with(c.message)) << c.query << ": " << r.body;
  }
  auto j = call("GET", "/api/0/buckets/nope/export");
  EXPECT_EQ(j.status, 404);
  EXPECT_EQ(message_of(j), "The requested bucket 'nope' does not exist");
}

TEST_F(ExportRoutes, CsvWindowsAndLimits) {
  make_bucket("c");
  // The two events get ids 1 and 2 in this order, while the CSV lists the newest first.
  ASSERT_EQ(call("POST", "/api/0/buckets/c/events",
                 "[" + event("2024-01-01T10:00:00Z", 60, R"({"a":"x"})") + "," +
                     event("2024-01-01T11:00:00Z", 60, R"({"a":"y"})") + "]")
                .status,
            200);
  // A limit of 1 keeps the newest row, and limits that are no valid count (abc, -1) act as no
  // limit. In the window case the event from 10:00:00 to 10:01:00 is cut at 10:00:30, leaving 30
  // seconds, and the 11:00 event falls outside. A window that ends before it starts gives only the
  // header, without column a, since that column comes from the events' data.
  struct Case {
    std::string query;
    std::string body;
  } cases[] = {
      {"", "id,timestamp,duration,a\r\n2,2024-01-01T11:00:00+00:00,60.000000000,y\r\n"
           "1,2024-01-01T10:00:00+00:00,60.000000000,x\r\n"},
      {"?limit=1", "id,timestamp,duration,a\r\n2,2024-01-01T11:00:00+00:00,60.000000000,y\r\n"},
      {"?limit=abc", "id,timestamp,duration,a\r\n2,2024-01-01T11:00:00+00:00,60.000000000,y\r\n"
                     "1,2024-01-01T10:00:00+00:00,60.000000000,x\r\n"},
      {"?limit=-1", "id,timestamp,duration,a\r\n2,2024-01-01T11:00:00+00:00,60.000000000,y\r\n"
                    "1,2024-01-01T10:00:00+00:00,60.000000000,x\r\n"},
      // Clipped to the window.
      {"?start=2024-01-01T10:00:30%2B00:00&end=2024-01-01T10:59:59Z",
       "id,timestamp,duration,a\r\n1,2024-01-01T10:00:30+00:00,30.000000000,x\r\n"},
      {"?start=2024-01-02T00:00:00Z&end=2024-01-01T00:00:00Z", "id,timestamp,duration\r\n"},
  };
  for (auto& c : cases) {
    auto r = call("GET", "/api/0/buckets/c/export/csv" + c.query);
    EXPECT_EQ(r.status, 200) << c.query;
    EXPECT_EQ(r.headers.get("Content-Type"), "text/csv");
    EXPECT_EQ(r.headers.get("Content-Disposition"), "attachment; filename=\"tm-events-export-c.csv\"");
    // Reading the body also releases the place, so the loop does not pile up open downloads.
    EXPECT_EQ(body_of(r), c.body) << c.query;
  }
}

TEST_F(ExportRoutes, AllBucketsDocumentAndItsName) {
  auto empty = call("GET", "/api/0/export");
  EXPECT_EQ(empty.status, 200);
  EXPECT_EQ(empty.headers.get("Content-Disposition"), "attachment; filename=\"tm-buckets-export.json\"");
  EXPECT_EQ(empty.headers.get("Content-Type"), "application/json");
  EXPECT_EQ(body_of(empty), R"({"buckets":{}})");
  make_bucket("x");
  // The trailing slash reaches the same export as the path without it. With a single bucket
  // present, the file name now carries its id.
  auto one = call("GET", "/api/0/export/");
  EXPECT_EQ(one.headers.get("Content-Disposition"), "attachment; filename=\"tm-bucket-export_x.json\"");
  auto doc = body_of(one);
  // Stops here if the stream failed, since the next line dereferences the text.
  ASSERT_TRUE(doc);
  auto v = tm_models::parse_json(*doc);
  ASSERT_TRUE(v);
  EXPECT_EQ((*v)["buckets"]["x"]["id"], "x");
  EXPECT_TRUE((*v)["buckets"]["x"]["events"].is_array());
}

TEST_F(ExportRoutes, HeadGivesTheHeadersWithoutRunningTheExport) {
  make_bucket("h");
  // Captures the log from before the first request, so that the count at the end covers all three
  // HEAD calls.
  tm_platform::log::ScopedCapture capture;
  struct Case {
    const char* target;
    const char* content_type;
  } cases[] = {{"/api/0/export", "application/json"},
               {"/api/0/buckets/h/export", "application/json"},
               {"/api/0/buckets/h/export/csv", "text/csv"}};
  for (const auto& c : cases) {
    auto r = call("HEAD", c.target);
    EXPECT_EQ(r.status, 200) << c.target;
    EXPECT_EQ(r.headers.get("Content-Type"), c.content_type) << c.target;
    EXPECT_TRUE(r.headers.get("Content-Disposition").has_value()) << c.target;
    EXPECT_EQ(body_of(r), "") << c.target;
    // Checked at once, without the wait in TearDown: a place taken even briefly by a running
    // export could show up here.
    EXPECT_EQ(DownloadSlots::exports().in_use(), 0u) << c.target;  // no download was started
  }
  EXPECT_EQ(capture.sink().count("failed", "tm_server::endpoints::util"), 0u);
  // HEAD still looks the bucket up, so an unknown one is a 404 just as with GET.
  EXPECT_EQ(call("HEAD", "/api/0/buckets/nope/export").status, 404);
}

}  // namespace
}  // namespace restest
