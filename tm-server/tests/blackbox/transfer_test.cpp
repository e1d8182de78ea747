// Import and export downloads against the real binary, over loopback.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "server_process.hpp"
#include "tm_models/json.hpp"

namespace bbtest {
namespace {

const std::vector<std::string> kJson = {"Content-Type: application/json"};

// Two buckets; the key of the second differs from its id, one event lasts a
// negative time, and the data hold nesting, unicode and both number kinds.
const std::string kDocument =
    R"({"buckets":{)"
    R"("tm-watcher-window_host":{"id":"tm-watcher-window_host","created":"2024-02-01T08:00:00Z","name":null,)"
    R"("type":"currentwindow","client":"tm-watcher-window","hostname":"host","data":{},"events":[)"
    R"({"id":11,"timestamp":"2024-02-01T09:00:00Z","duration":30.5,"data":{"app":"Editor","title":"notes \"draft\""}},)"
    R"({"id":12,"timestamp":"2024-02-01T09:00:30.5Z","duration":12.0,"data":{"app":"Shell","title":"caf\u00e9"}},)"
    R"({"id":13,"timestamp":"2024-02-01T09:01:00Z","duration":-2.0,"data":{"app":"Clock","n":1,"x":1.0,"deep":{"b":[1,2],"a":null}}}]},)"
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
  std::size_t event_count(const std::string& bucket) {
    auto v = tm_models::parse_json(events(bucket));
    return v && v->is_array() ? v->size() : 0;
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

}  // namespace
}  // namespace bbtest
