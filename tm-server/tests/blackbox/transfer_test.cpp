// Import and export downloads against the real binary, over loopback.
#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "tm_testsupport/server_process.hpp"
#include "tm_models/json.hpp"
#include "tm_platform/tcp.hpp"

namespace bbtest {
namespace {

const std::vector<std::string> kJson = {"Content-Type: application/json"};

// Two buckets; the key of the second differs from its id, one event lasts a
// negative time, and the data hold nesting, unicode and both number kinds.
// Events are listed newest first and the keys sort like the ids, so a server
// that imports the document numbers the events as one that imports its
// export does.
const std::string kDocument =
    R"({"buckets":{)"
    R"("tm-watcher-window_host":{"id":"tm-watcher-window_host","created":"2024-02-01T08:00:00Z","name":null,)"
    R"("type":"currentwindow","client":"tm-watcher-window","hostname":"host","data":{},"events":[)"
    R"({"id":13,"timestamp":"2024-02-01T09:01:00Z","duration":-2.0,"data":{"app":"Clock","n":1,"x":1.0,"deep":{"b":[1,2],"a":null}}},)"
    R"({"id":12,"timestamp":"2024-02-01T09:00:30.5Z","duration":12.0,"data":{"app":"Shell","title":"caf\u00e9"}},)"
    R"({"id":11,"timestamp":"2024-02-01T09:00:00Z","duration":30.5,"data":{"app":"Editor","title":"notes \"draft\""}}]},)"
    R"("key-not-id":{"id":"tm-watcher-afk_host","created":"2024-02-01T08:00:00Z",)"
    R"("type":"afkstatus","client":"tm-watcher-afk","hostname":"host","data":{"k":"v"},"events":[)"
    R"({"timestamp":"2024-02-01T09:00:00Z","duration":600.0,"data":{"status":"not-afk"}}]})"
    R"(}})";

struct Transfer : ::testing::Test {
  void SetUp() override { ASSERT_TRUE(server.ready()) << server.err(); }
  fwtest::Reply call(const std::string& method, const std::string& target, const std::string& body = "",
                     std::vector<std::string> headers = {}) {
    if (method == "POST" && headers.empty()) headers = kJson;
    auto r = server.request(method, target, body, headers);
    EXPECT_TRUE(r) << method << " " << target;
    return r ? *r : fwtest::Reply{};
  }
  // The events of a bucket as the API lists them.
  std::string events(const std::string& bucket) {
    auto r = call("GET", "/api/0/buckets/" + bucket + "/events");
    EXPECT_EQ(r.status, 200) << bucket;
    return r.body;
  }
  void make_other_bucket() {
    ASSERT_EQ(call("POST", "/api/0/buckets/other", R"({"id":"other","type":"t","client":"c","hostname":"h"})").status,
              200);
  }
  std::size_t event_count(const std::string& bucket) {
    auto v = tm_models::parse_json(events(bucket));
    return v && v->is_array() ? v->size() : 0;
  }
  // The body of a download, with its headers checked.
  std::string download(const std::string& target, const std::string& content_type, const std::string& file_name,
                       ServerProcess* on = nullptr) {
    auto r = (on ? on : &server)->request("GET", target);
    EXPECT_TRUE(r) << target;
    if (!r) return "";
    EXPECT_EQ(r->status, 200) << target << " " << r->body;
    // Staged whole before the reply, so its length is known.
    EXPECT_FALSE(r->chunked) << target;
    EXPECT_EQ(r->headers.get("Content-Length"), std::to_string(r->body.size())) << target;
    EXPECT_EQ(r->headers.get("Content-Type"), content_type);
    EXPECT_EQ(r->headers.get("Content-Disposition"), "attachment; filename=\"" + file_name + "\"");
    return r->body;
  }
  ServerProcess server;
};

// As curl -F "buckets=@export.json" sends it.
std::string curl_form(const std::string& boundary, const std::string& doc) {
  return "--" + boundary +
         "\r\nContent-Disposition: form-data; name=\"buckets\"; filename=\"export.json\"\r\n"
         "Content-Type: application/octet-stream\r\n\r\n" +
         doc + "\r\n--" + boundary + "--\r\n";
}

TEST_F(Transfer, ImportTwiceLeavesOneCopy) {
  auto r = call("POST", "/api/0/import", kDocument);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_TRUE(r.body.empty());
  EXPECT_EQ(call("GET", "/api/0/buckets/key-not-id").status, 404);
  const auto window = events("tm-watcher-window_host");
  const auto afk = events("tm-watcher-afk_host");
  EXPECT_EQ(event_count("tm-watcher-window_host"), 3u);
  EXPECT_EQ(event_count("tm-watcher-afk_host"), 1u);
  ASSERT_EQ(call("POST", "/api/0/import", kDocument).status, 200);
  EXPECT_EQ(events("tm-watcher-window_host"), window);
  EXPECT_EQ(events("tm-watcher-afk_host"), afk);
}

TEST_F(Transfer, MultipartUploadImportsTheSameAsTheJsonBody) {
  const std::string boundary = "------------------------d74496d66958873e";
  auto r = call("POST", "/api/0/import/", curl_form(boundary, kDocument),
                {"Content-Type: multipart/form-data; boundary=" + boundary});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(event_count("tm-watcher-window_host"), 3u);
  EXPECT_EQ(event_count("tm-watcher-afk_host"), 1u);
  const auto window = events("tm-watcher-window_host");
  // The JSON body after the form: nothing doubles.
  ASSERT_EQ(call("POST", "/api/0/import", kDocument).status, 200);
  EXPECT_EQ(events("tm-watcher-window_host"), window);
  // A form without the field: refused before anything is imported.
  auto missing = call("POST", "/api/0/import", "--b\r\nContent-Disposition: form-data; name=\"x\"\r\n\r\n{}\r\n--b--\r\n",
                      {"Content-Type: multipart/form-data; boundary=b"});
  EXPECT_EQ(missing.status, 422);
  auto other = call("POST", "/api/0/import", kDocument, {"Content-Type: text/plain"});
  EXPECT_EQ(other.status, 404);
}

TEST_F(Transfer, ExportOfOneBucketIsTheGoldenDocument) {
  ASSERT_EQ(call("POST", "/api/0/import",
                 R"j({"buckets":{"golden":{"id":"golden","created":"2024-02-01T08:00:00Z","type":"t","client":"c",)j"
                 R"j("hostname":"h","data":{"k":"v"},"events":[)j"
                 R"j({"timestamp":"2024-02-01T09:01:00.250Z","duration":-2,"data":{"app":"=SUM(A1)","t":"say \"hi\", ok"}},)j"
                 R"j({"timestamp":"2024-02-01T09:00:00Z","duration":30.5,"data":{"t":"line\nbreak","app":"E","id":7}}]}}})j")
                .status,
            200);
  make_other_bucket();
  const std::string golden =
      R"j({"buckets":{"golden":{"client":"c","created":"2024-02-01T08:00:00Z","data":{"k":"v"},"hostname":"h",)j"
      R"j("id":"golden","last_updated":null,)j"
      R"j("metadata":{"end":"2024-02-01T09:00:58.250Z","start":"2024-02-01T09:00:00Z"},"type":"t","events":[)j"
      R"j({"id":1,"timestamp":"2024-02-01T09:01:00.250Z","duration":-2.0,"data":{"app":"=SUM(A1)","t":"say \"hi\", ok"}},)j"
      R"j({"id":2,"timestamp":"2024-02-01T09:00:00Z","duration":30.5,"data":{"app":"E","id":7,"t":"line\nbreak"}}]}}})j";
  EXPECT_EQ(download("/api/0/buckets/golden/export", "application/json", "tm-bucket-export_golden.json"), golden);
  auto missing = call("GET", "/api/0/buckets/nope/export");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, R"j({"message":"The requested bucket 'nope' does not exist"})j");
}

TEST_F(Transfer, AllBucketsExportImportedElsewhereReproducesEverything) {
  ASSERT_EQ(call("POST", "/api/0/import", kDocument).status, 200);
  const auto first = download("/api/0/export", "application/json", "tm-buckets-export.json");
  ASSERT_NE(first.find("tm-watcher-afk_host"), std::string::npos);

  ServerProcess fresh;
  ASSERT_TRUE(fresh.ready()) << fresh.err();
  auto r = fresh.request("POST", "/api/0/import", first, kJson);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200) << r->body;
  EXPECT_EQ(download("/api/0/export", "application/json", "tm-buckets-export.json", &fresh), first);
  // Twice: one copy.
  r = fresh.request("POST", "/api/0/import", first, kJson);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(download("/api/0/export", "application/json", "tm-buckets-export.json", &fresh), first);

  // The same through a form upload into a third server.
  ServerProcess third;
  ASSERT_TRUE(third.ready()) << third.err();
  const std::string boundary = "------------------------3f1c0e2a9b7d5e41";
  r = third.request("POST", "/api/0/import", curl_form(boundary, first),
                    {"Content-Type: multipart/form-data; boundary=" + boundary});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200) << r->body;
  EXPECT_EQ(download("/api/0/export", "application/json", "tm-buckets-export.json", &third), first);
}

TEST_F(Transfer, ExportsHoldEveryWriteAcknowledgedBeforeThem) {
  // A few events and heartbeats stay in the writer's open transaction for
  // up to 15 s; the downloads must hold them all the same.
  ASSERT_EQ(call("POST", "/api/0/buckets/fresh", R"({"id":"fresh","type":"t","client":"c","hostname":"h"})").status,
            200);
  ASSERT_EQ(call("POST", "/api/0/buckets/fresh/events",
                 R"([{"timestamp":"2024-04-01T10:00:00Z","duration":5,"data":{"app":"A"}}])")
                .status,
            200);
  for (int i = 0; i < 3; ++i)
    ASSERT_EQ(call("POST", "/api/0/buckets/fresh/heartbeat?pulsetime=60",
                   R"({"timestamp":"2024-04-01T11:00:0)" + std::to_string(i) + R"(Z","duration":1,"data":{"app":"B"}})")
                  .status,
              200);
  const std::string json = download("/api/0/buckets/fresh/export", "application/json", "tm-bucket-export_fresh.json");
  EXPECT_NE(json.find(R"("id":1,"timestamp":"2024-04-01T10:00:00Z","duration":5.0,"data":{"app":"A"})"),
            std::string::npos)
      << json;
  EXPECT_NE(json.find(R"("id":2,"timestamp":"2024-04-01T11:00:00Z","duration":3.0,"data":{"app":"B"})"),
            std::string::npos)
      << json;
  EXPECT_EQ(download("/api/0/buckets/fresh/export/csv", "text/csv", "tm-events-export-fresh.csv"),
            "id,timestamp,duration,app\r\n"
            "2,2024-04-01T11:00:00+00:00,3.000000000,B\r\n"
            "1,2024-04-01T10:00:00+00:00,5.000000000,A\r\n");
  // The next write lands in the next download too.
  ASSERT_EQ(call("POST", "/api/0/buckets/fresh/events",
                 R"([{"timestamp":"2024-04-01T12:00:00Z","duration":1,"data":{"app":"C"}}])")
                .status,
            200);
  EXPECT_NE(download("/api/0/export", "application/json", "tm-bucket-export_fresh.json").find(R"("app":"C")"),
            std::string::npos);
}

TEST_F(Transfer, CsvOfAWindowIsTheGoldenText) {
  ASSERT_EQ(call("POST", "/api/0/import",
                 R"j({"buckets":{"csv":{"id":"csv","type":"t","client":"c","hostname":"h","events":[)j"
                 R"j({"timestamp":"2024-03-01T12:00:00Z","duration":-1.5,"data":{"title":"=HYPERLINK(\"x\")","app":"Calc"}},)j"
                 R"j({"timestamp":"2024-03-01T11:00:00.125Z","duration":3600,"data":{"app":"Editor","title":"a, \"b\"\nc","n":5}},)j"
                 R"j({"timestamp":"2024-03-01T10:00:00Z","duration":30,"data":{"app":"B\u00fcro","id":"x","obj":{"k":[1,2]}}},)j"
                 R"j({"timestamp":"2024-03-01T09:00:00Z","duration":10,"data":{"app":"old"}}]}}})j")
                .status,
            200);
  // Newest first, clipped to the window; the oldest event lies outside it.
  const std::string golden =
      "id,timestamp,duration,app,title,n,data.id,obj\r\n"
      "1,2024-03-01T12:00:00+00:00,'-1.500000000,Calc,\"'=HYPERLINK(\"\"x\"\")\",,,\r\n"
      "2,2024-03-01T11:00:00.125+00:00,3599.875000000,Editor,\"a, \"\"b\"\"\nc\",5,,\r\n"
      "3,2024-03-01T10:00:10+00:00,20.000000000,B\xC3\xBCro,,,x,\"{\"\"k\"\":[1,2]}\"\r\n";
  EXPECT_EQ(download("/api/0/buckets/csv/export/csv?start=2024-03-01T10:00:10Z&end=2024-03-01T12:00:00Z&other=1",
                     "text/csv", "tm-events-export-csv.csv"),
            golden);
  EXPECT_EQ(download("/api/0/buckets/csv/export/csv?start=2024-03-01T10:00:10Z&end=2024-03-01T12:00:00Z&limit=1",
                     "text/csv", "tm-events-export-csv.csv"),
            "id,timestamp,duration,app,title\r\n"  // the columns come from the rows the limit keeps
            "1,2024-03-01T12:00:00+00:00,'-1.500000000,Calc,\"'=HYPERLINK(\"\"x\"\")\"\r\n");
  auto bad = call("GET", "/api/0/buckets/csv/export/csv?start=yesterday");
  EXPECT_EQ(bad.status, 400);
}

// An object `levels` deep: {"a":{"a":…{}}}.
std::string nested_object(int levels) {
  std::string s;
  for (int i = 1; i < levels; ++i) s += R"({"a":)";
  s += "{}";
  s += std::string(static_cast<std::size_t>(levels - 1), '}');
  return s;
}

std::string event_with(int minute, const std::string& data) {
  return R"({"timestamp":"2024-06-01T10:)" + std::string(minute < 10 ? "0" : "") + std::to_string(minute) +
         R"(:00Z","duration":5,"data":)" + data + "}";
}

// A bucket's listing, ids left out (a server that imports numbers events
// itself), and its data. Compared as text: a listing of the deepest data
// nests one level more than a text may have for our own reader.
std::string bucket_state(const ServerProcess& s, const std::string& id) {
  auto events = s.request("GET", "/api/0/buckets/" + id + "/events");
  auto bucket = s.request("GET", "/api/0/buckets/" + id);
  EXPECT_TRUE(events && events->status == 200 && bucket && bucket->status == 200) << id;
  if (!events || !bucket) return {};
  auto record = tm_models::parse_json(bucket->body);
  EXPECT_TRUE(record && record->contains("data")) << id;
  if (!record || !record->contains("data")) return {};
  return std::regex_replace(events->body, std::regex(R"(\{"id":[0-9]+,)"), "{") + "\n" +
         tm_models::to_json_text((*record)["data"]);
}

// What a request could store, its export carries and an import restores:
// the deepest data each write route accepts, in the bucket's data too.
TEST_F(Transfer, TheDeepestDataAnyRouteStoresSurvivesExportAndImport) {
  // A bucket's data and a heartbeat's: one level under the record; in a
  // created list of events, two.
  const std::string hb_bucket = R"({"id":"hb","type":"t","client":"c","hostname":"h","data":)";
  EXPECT_EQ(call("POST", "/api/0/buckets/hb", hb_bucket + nested_object(127) + "}").status, 400);
  ASSERT_EQ(call("POST", "/api/0/buckets/hb", hb_bucket + nested_object(126) + "}").status, 200);
  ASSERT_EQ(call("POST", "/api/0/buckets/cr", R"({"id":"cr","type":"t","client":"c","hostname":"h"})").status, 200);
  EXPECT_EQ(call("POST", "/api/0/buckets/hb/heartbeat?pulsetime=0", event_with(1, nested_object(127))).status, 400);
  ASSERT_EQ(call("POST", "/api/0/buckets/hb/heartbeat?pulsetime=0", event_with(1, nested_object(126))).status, 200);
  ASSERT_EQ(call("POST", "/api/0/buckets/hb/heartbeat?pulsetime=0", event_with(2, R"({"app":"plain"})")).status, 200);
  EXPECT_EQ(call("POST", "/api/0/buckets/cr/events", "[" + event_with(1, nested_object(126)) + "]").status, 400);
  ASSERT_EQ(call("POST", "/api/0/buckets/cr/events",
                 "[" + event_with(1, nested_object(125)) + "," + event_with(2, R"({"app":"plain"})") + "]")
                .status,
            200);
  const auto hb = bucket_state(server, "hb");
  const auto cr = bucket_state(server, "cr");
  ASSERT_NE(hb.find(R"("data":{"app":"plain"})"), std::string::npos) << hb.substr(0, 300);
  ASSERT_NE(hb.find(nested_object(126)), std::string::npos);
  ASSERT_NE(cr.find(nested_object(125)), std::string::npos);

  struct Case {
    std::string target, file;
    std::vector<std::string> buckets;
  } cases[] = {
      {"/api/0/export", "tm-buckets-export.json", {"hb", "cr"}},
      {"/api/0/buckets/hb/export", "tm-bucket-export_hb.json", {"hb"}},
      {"/api/0/buckets/cr/export", "tm-bucket-export_cr.json", {"cr"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    const std::string doc = download(c.target, "application/json", c.file);
    ServerProcess fresh;
    ASSERT_TRUE(fresh.ready()) << fresh.err();
    auto r = fresh.request("POST", "/api/0/import", doc, kJson);
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200) << r->body.substr(0, 300);
    for (const auto& id : c.buckets)
      EXPECT_EQ(bucket_state(fresh, id), id == "hb" ? hb : cr) << id;
  }
  // Past the limit, counted from the event's data, an import is still
  // refused, and nesting without end fails the same way, the server unhurt.
  const std::string head = R"({"buckets":{"x":{"id":"x","type":"t","client":"c","hostname":"h",)";
  const std::string endless(1'000'000, '[');
  const std::string refused_docs[] = {
      head + R"("events":[)" + event_with(1, nested_object(128)) + "]}}}",
      head + R"("data":)" + nested_object(128) + "}}}",
      head + R"("events":[{"timestamp":"2024-06-01T10:00:00Z","data":{"a":)" + endless,
      head + R"("events":[)" + endless,
  };
  for (const auto& doc : refused_docs) {
    auto refused = call("POST", "/api/0/import", doc);
    EXPECT_EQ(refused.status, 400) << doc.substr(0, 120);
    EXPECT_NE(refused.body.find("recursion limit exceeded"), std::string::npos) << refused.body;
  }
  EXPECT_EQ(call("GET", "/api/0/buckets/x").status, 404);
  EXPECT_EQ(call("GET", "/api/0/info").status, 200);
}

// Every byte but the unreserved ones percent-encoded, so that "/" stays
// inside one path segment.
std::string path_segment(const std::string& text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

TEST_F(Transfer, DownloadNamesHoldNoPathWhateverTheBucketId) {
  struct Case {
    std::string id, shown;  // the bucket id, and as the file name shows it
  } cases[] = {
      {"../../x", ".._.._x"},
      {"/etc/passwd", "_etc_passwd"},
      {"dir/", "dir_"},
      {"a/b\\c;d", "a_b_c_d"},
      {"plain.id", "plain.id"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    const std::string base = "/api/0/buckets/" + path_segment(c.id);
    ASSERT_EQ(call("POST", base, R"({"id":"","type":"t","client":"c","hostname":"h"})").status, 200);
    const std::string doc = download(base + "/export", "application/json", "tm-bucket-export_" + c.shown + ".json");
    // Only the header's name is changed: the document keeps the id.
    auto parsed = tm_models::parse_json(doc);
    ASSERT_TRUE(parsed.has_value()) << doc;
    EXPECT_TRUE((*parsed)["buckets"].contains(c.id)) << doc;
    download(base + "/export/csv", "text/csv", "tm-events-export-" + c.shown + ".csv");
    // The only bucket names the whole export too.
    download("/api/0/export", "application/json", "tm-bucket-export_" + c.shown + ".json");
    ASSERT_EQ(call("DELETE", base).status, 200);
  }
}

// Descriptors of any process of ours that point at a file without a name
// in `folder` (a staging file; the database's own files have names).
std::size_t open_files_in(const std::string& folder) {
  std::size_t n = 0;
  std::error_code ec;
  for (const auto& p : std::filesystem::directory_iterator("/proc", ec)) {
    std::error_code e2;
    for (const auto& fd : std::filesystem::directory_iterator(p.path() / "fd", e2)) {
      std::error_code e3;
      auto target = std::filesystem::read_symlink(fd.path(), e3);
      if (!e3 && target.string().starts_with(folder + "/") && target.string().ends_with(" (deleted)")) ++n;
    }
  }
  return n;
}

TEST(TransferDisconnect, AClientThatLeavesMidDownloadLeavesNoTrace) {
  // Staging files are made beside the database.
  TempDir staging;
  Options o;
  o.args = {"--dbpath", staging.path() + "/sqlite.db"};
  ServerProcess server(o);
  ASSERT_TRUE(server.ready()) << server.err();
  // About 12 MB of export: more than the pipe and the socket buffers hold.
  std::string doc = R"({"buckets":{"big":{"id":"big","type":"t","client":"c","hostname":"h","events":[)";
  const std::string title(4000, 'w');
  for (int i = 0; i < 3000; ++i) {
    if (i) doc += ",";
    doc += R"({"timestamp":"2024-01-01T00:00:00Z","duration":)" + std::to_string(i) + R"(,"data":{"title":")" + title + "\"}}";
  }
  doc += "]}}}";
  auto imported = server.request("POST", "/api/0/import", doc, kJson);
  ASSERT_TRUE(imported);
  ASSERT_EQ(imported->status, 200);

  for (const char* version : {"HTTP/1.1", "HTTP/1.0"}) {
    {
      auto c = tm_platform::TcpStream::connect(*tm_platform::IpAddress::parse("127.0.0.1"), server.port(),
                                               std::chrono::seconds(3));
      ASSERT_TRUE(c);
      c->set_read_timeout(std::chrono::seconds(30));
      ASSERT_TRUE(c->write_all(std::string("GET /api/0/export ") + version + "\r\nHost: 127.0.0.1\r\n\r\n"));
      // The status line comes once the document is staged whole.
      std::string got;
      std::size_t n = 0;
      while (got.find("\r\n\r\n") == std::string::npos)
        ASSERT_EQ(c->read_some(got, 4096, n), tm_platform::TcpStream::Io::Ok) << version << " got no reply";
      EXPECT_TRUE(got.find(" 200 OK\r\n") != std::string::npos) << got.substr(0, 200);
    }  // gone with most of the body unread
    // The transport finds the client gone and drops the body: the staging
    // file goes with it.
    std::size_t open = 1;
    for (int i = 0; i < 600 && open != 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      open = open_files_in(staging.path());
    }
    EXPECT_EQ(open, 0u) << version;
    auto info = server.request("GET", "/api/0/info");
    ASSERT_TRUE(info);
    EXPECT_EQ(info->status, 200);
    for (const auto& e : std::filesystem::directory_iterator(staging.path()))
      EXPECT_TRUE(e.path().filename().string().starts_with("sqlite.db")) << e.path();
    EXPECT_EQ(open_files_in(staging.path()), 0u) << version;
  }
  // A whole download still works afterwards.
  auto whole = server.request("GET", "/api/0/buckets/big/export");
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->status, 200);
  EXPECT_GT(whole->body.size(), 12'000'000u);
  EXPECT_EQ(open_files_in(staging.path()), 0u);
}

}  // namespace
}  // namespace bbtest
