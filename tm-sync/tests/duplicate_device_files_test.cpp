// Several files of one device id in the sync folder: the pull reads the one
// with the data, `status` names the same choice with the same reason, and
// `list` opens the file the device already uses instead of making an empty
// one beside it. Real servers with their own homes, the real binary.
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "device.hpp"
#include "tm_datastore/datastore.hpp"

namespace tm_sync {
namespace {

namespace fs = std::filesystem;
using test::contains;
using test::Device;

const std::vector<std::string> kJson = {"Content-Type: application/json"};

void add_bucket(Device& d, const std::string& id, const std::string& host) {
  auto& s = d.server();
  auto made = s.request("POST", "/api/0/buckets/" + id,
                        R"({"id":")" + id + R"(","type":"currentwindow","client":"test","hostname":")" + host + R"("})",
                        kJson);
  ASSERT_TRUE(made && made->status == 200);
  auto stored = s.request("POST", "/api/0/buckets/" + id + "/events",
                          R"([{"timestamp":"2026-12-20T10:00:00Z","duration":60,"data":{"app":"a"}},)"
                          R"({"timestamp":"2026-12-20T11:00:00Z","duration":5,"data":{"app":"b"}}])",
                          kJson);
  ASSERT_TRUE(stored && stored->status == 200);
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::vector<std::string> tree(const fs::path& root) {
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) out.push_back(fs::relative(e.path(), root).string());
  std::sort(out.begin(), out.end());
  return out;
}

class DuplicateDeviceFiles : public ::testing::Test {
 protected:
  void SetUp() override { add_bucket(plain_, "window_x", "xhost"); }
  test::ProgramRun run(Device& d, std::vector<std::string> args) {
    auto r = d.sync(sync_.path(), std::move(args));
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    return r;
  }
  fs::path three_level() { return sync_.dir() / plain_.hostname() / plain_.device_id() / "sync.db"; }
  fs::path two_level() { return sync_.dir() / plain_.device_id() / "sync.db"; }

  tm_testsupport::TempDir sync_{"tm-sync-dupes"};
  Device plain_;  // syncs with plain `sync` only
  Device peer_;
};

TEST_F(DuplicateDeviceFiles, ListOpensTheFileThePlainSyncDeviceUses) {
  run(plain_, {"sync"});
  ASSERT_TRUE(fs::is_regular_file(three_level()));
  const auto before = tree(sync_.dir());
  auto listed = run(plain_, {"list"});
  EXPECT_EQ(tree(sync_.dir()), before) << listed.out;
  EXPECT_FALSE(fs::exists(two_level()));
  // The device's own file is listed: its pushed bucket with both events.
  EXPECT_TRUE(contains(listed.out, " - window_x\n")) << listed.out;
  EXPECT_EQ(test::occurrences(listed.out, "eventcount: 2"), 2u) << listed.out;  // server and own file
}

TEST_F(DuplicateDeviceFiles, AnEmptyFileBesideTheRealOneNeverHidesItsData) {
  run(plain_, {"sync"});
  // An empty staging file of the same device in the other layout, as an
  // older `list` left it: a valid database without events.
  fs::create_directories(two_level().parent_path());
  tm_datastore::Datastore::open(two_level().string()).close();
  ASSERT_TRUE(fs::is_regular_file(two_level()));

  auto pulled = run(peer_, {"sync"});
  EXPECT_TRUE(contains(pulled.out, "Synced 2 events in from 1/2 peers (1 skipped, 0 failed)")) << pulled.out;
  EXPECT_EQ(test::server_events(peer_.client(), "window_x-synced-from-xhost"),
            test::server_events(plain_.client(), "window_x"));

  const std::string reason = "duplicate device_id " + plain_.device_id() + "; kept " + three_level().string() +
                             " (more events: 2 vs 0)";
  const fs::path report = fs::path(peer_.home()) / "data/timora/tm-server-next/tm-sync/last-sync-report.json";
  EXPECT_TRUE(contains(read_file(report), "\"reason\": \"" + reason + "\"")) << read_file(report);

  auto status = run(peer_, {"status"});
  EXPECT_TRUE(contains(status.out, "] " + two_level().string() + "  ")) << status.out;
  EXPECT_TRUE(contains(status.out, "\n    not pulled: " + reason + "\n")) << status.out;
  EXPECT_TRUE(contains(status.out, "  ! " + two_level().string() + " (")) << status.out;
  EXPECT_TRUE(contains(status.out, ") holds no events and no pull reads it (" + reason + "); safe to delete")) << status.out;
  // Nothing calls the file with the data the one left out.
  EXPECT_FALSE(contains(status.out, "kept " + two_level().string())) << status.out;
}

}  // namespace
}  // namespace tm_sync
