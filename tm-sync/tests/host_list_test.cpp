// `sync --host a,b` as users run it: a host without a folder in the sync
// folder is warned about by name and the others are pulled, then the push
// runs. Real servers with their own homes, the real binary.
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "device.hpp"

namespace tm_sync {
namespace {

namespace fs = std::filesystem;
using test::contains;
using test::Device;

TEST(HostList, AMissingHostFolderIsNamedAndTheRestGoesOn) {
  Device a;
  Device b;
  tm_testsupport::TempDir sync("tm-sync-hosts");
  auto made = a.server().request("POST", "/api/0/buckets/window_a",
                                 R"({"id":"window_a","type":"currentwindow","client":"test","hostname":"ahost"})",
                                 {"Content-Type: application/json"});
  ASSERT_TRUE(made && made->status == 200);
  auto stored = a.server().request("POST", "/api/0/buckets/window_a/events",
                                   R"([{"timestamp":"2026-12-20T10:00:00Z","duration":60,"data":{"app":"a"}}])",
                                   {"Content-Type: application/json"});
  ASSERT_TRUE(stored && stored->status == 200);
  auto pushed = a.sync(sync.path(), {"sync"});
  ASSERT_EQ(pushed.code, 0) << pushed.out << pushed.err;

  // Plain `sync` made a's host folder; "nope" has none.
  const std::string present = a.client().hostname();
  auto r = b.sync(sync.path(), {"sync", "--host", "nope," + present});
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  const std::string warning = "No folder " + (sync.dir() / "nope").string() +
                              " for host 'nope' in the sync folder; skipping it (folders there: [" + present + "])";
  EXPECT_TRUE(contains(r.out, warning)) << r.out;
  EXPECT_TRUE(contains(r.out, "Pulling from host: " + present)) << r.out;
  EXPECT_TRUE(contains(r.out, "Pushing local data")) << r.out;
  EXPECT_EQ(test::server_events(b.client(), "window_a-synced-from-ahost").size(), 1u) << r.out;
  EXPECT_TRUE(fs::is_regular_file(sync.dir() / b.hostname() / b.device_id() / "sync.db"));
}

}  // namespace
}  // namespace tm_sync
