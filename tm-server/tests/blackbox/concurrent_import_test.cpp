// Concurrent imports of one document into one bucket: each event is stored
// once, whether the bucket exists already or the imports create it.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "tm_testsupport/server_process.hpp"

namespace bbtest {
namespace {

const std::vector<std::string> kJson = {"Content-Type: application/json"};

// An export document of `count` distinct events for bucket `id`, large
// enough that an import takes several batches of the datastore.
std::string document(const std::string& id, int count) {
  std::string events;
  events.reserve(static_cast<std::size_t>(count) * 90);
  for (int i = 0; i < count; ++i) {
    if (i) events += ',';
    events += R"({"timestamp":"2024-01-01T00:00:00Z","duration":)" + std::to_string(i) + R"(,"data":{"i":)" +
              std::to_string(i) + "}}";
  }
  return R"({"buckets":{")" + id + R"(":{"id":")" + id +
         R"(","type":"t","client":"c","hostname":"h","created":"2024-01-01T00:00:00Z","events":[)" + events + "]}}}";
}

long event_count(const ServerProcess& s, const std::string& id) {
  auto r = s.request("GET", "/api/0/buckets/" + id + "/events/count");
  EXPECT_TRUE(r && r->status == 200) << (r ? r->body : "no reply");
  return r ? std::stol(r->body) : -1;
}

TEST(ConcurrentImport, ImportsOfOneDocumentAtOnceLeaveEachEventOnce) {
  struct Case {
    const char* name;
    bool bucket_exists;
    int imports;
    int events;
  };
  const Case cases[] = {{"existing empty bucket", true, 6, 10000}, {"new bucket", false, 3, 16000}};
  Options o;
  o.env = {{"TM_HTTP_WORKERS", "8"}};  // room for every import to run at once
  ServerProcess s(o);
  ASSERT_TRUE(s.ready()) << s.err();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = c.bucket_exists ? "existing" : "fresh";
    if (c.bucket_exists) {
      auto r = s.request("POST", "/api/0/buckets/" + id, R"({"id":")" + id + R"(","type":"t","client":"c","hostname":"h"})",
                         kJson);
      ASSERT_TRUE(r && r->status == 200);
    }
    const std::string doc = document(id, c.events);
    std::vector<int> statuses(static_cast<std::size_t>(c.imports), 0);
    {
      std::vector<std::jthread> clients;
      for (int i = 0; i < c.imports; ++i)
        clients.emplace_back([&, i] {
          auto r = s.request("POST", "/api/0/import", doc, kJson);
          statuses[static_cast<std::size_t>(i)] = r ? r->status : 0;
        });
    }
    for (int st : statuses) EXPECT_EQ(st, 200);
    EXPECT_EQ(event_count(s, id), c.events);
  }
}

}  // namespace
}  // namespace bbtest
