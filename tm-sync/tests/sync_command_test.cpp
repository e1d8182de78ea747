// The plain sync's pulls over host folders, against a real tm-server.
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "naming.hpp"
#include "sync_command.hpp"
#include "tm_platform/file_read.hpp"
#include "tm_platform/log.hpp"
#include "sync_folders.hpp"
#include "tm_testsupport/server_process.hpp"
#include "tm_testsupport/temp_dir.hpp"

namespace tm_sync {
namespace {

namespace fs = std::filesystem;
using tm_client::blocking::TmClient;
using tm_platform::log::Level;
using tm_platform::log::ScopedCapture;

// Runs push, pull and pull_all between two live servers over one sync folder. Before each test a_
// gets one bucket with one event, while b_ starts without any. A push writes a server's staging
// file under its host name and device id, and a pull into the other server stores those events in
// buckets named with "-synced-from-". For the failures, files are written straight into the
// folder, and the tests check the returned error, the captured log and the saved report.
class SyncWrapperTest : public ::testing::Test, protected test::SyncFolders {
 protected:
  void SetUp() override {
    auto made = a_.request("POST", "/api/0/buckets/window_alpha",
                           R"({"type":"currentwindow","client":"test","hostname":"alpha"})",
                           {"Content-Type: application/json"});
    ASSERT_TRUE(made && made->status == 200);
    auto stored = a_.request("POST", "/api/0/buckets/window_alpha/events",
                             R"([{"timestamp":"2026-12-20T10:00:00Z","duration":12.5,"data":{"app":"Editor"}}])",
                             {"Content-Type: application/json"});
    // Later tests count on exactly this one event, so a failed setup must stop here.
    ASSERT_TRUE(stored && stored->status == 200);
  }
  TmClient client(const bbtest::ServerProcess& s) {
    auto c = TmClient::create("127.0.0.1", s.port(), "tm-sync", std::nullopt);
    EXPECT_TRUE(c) << c.error().to_string();
    return std::move(*c);
  }

  bbtest::ServerProcess a_;
  bbtest::ServerProcess b_;
};

TEST_F(SyncWrapperTest, PullTakesTheSyncDbOverALargerTestDb) {
  auto ca = client(a_), cb = client(b_);
  ASSERT_TRUE(push(ca));
  const std::string id_a = ca.get_info().value().device_id;
  const fs::path device_dir = sync_.dir() / ca.hostname() / id_a;
  // 4096 bytes larger than the real sync.db and filled with x, so a choice by size would take this
  // file and fail to import it.
  sync_.write(ca.hostname() + "/" + id_a + "/test.db", std::string(fs::file_size(device_dir / "sync.db") + 4096, 'x'));

  ScopedCapture cap(Level::Warn, "tm_sync::sync_wrapper");
  auto r = pull(ca.hostname(), cb);
  ASSERT_TRUE(r) << r.error();
  ASSERT_EQ(r->peers.size(), 1u);
  EXPECT_EQ(r->peers[0].path, device_dir / "sync.db");
  EXPECT_EQ(r->peers[0].outcome, PeerOutcome::imported());
  // A second candidate is worth one warning and does not fail the pull.
  ASSERT_EQ(cap.sink().lines().size(), 1u);
  EXPECT_TRUE(cap.sink().lines()[0].message.starts_with(
      "More than one db found in sync folder for host, choosing best db [DirEntry(\""))
      << cap.sink().lines()[0].message;
  // The event arrives in b_ under the source bucket's id with the origin added, not in a bucket
  // called window_alpha.
  EXPECT_EQ(cb.get_event_count("window_alpha-synced-from-alpha", std::nullopt, std::nullopt).value(), 1);
}

TEST_F(SyncWrapperTest, PullWithoutACandidateOrWithoutTheHostFolderFails) {
  auto cb = client(b_);
  // Three near misses: a wrong ending, an upper-case ending, and a database directly in the host
  // folder instead of in a device folder.
  sync_.write("host/dev/notes.txt", "x");
  sync_.write("host/dev/upper.DB", "x");
  sync_.write("host/direct.db", "x");
  auto none = pull("host", cb);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "No db found in sync folder " + sync_.path() + "/host");

  auto missing = pull("nowhere", cb);
  ASSERT_FALSE(missing);
  // A missing host folder gives the system's error text, which differs from the message for a
  // folder without databases.
  EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");
}

// Finding no peers is a success, but the returned report must carry warnings so that a wrong
// folder does not look like a quiet pass.
TEST_F(SyncWrapperTest, PullAllOfAnEmptyFolder) {
  auto cb = client(b_);
  ScopedCapture cap(Level::Info, "tm_sync");
  auto r = pull_all(cb);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->mode, SyncMode::Pull);
  EXPECT_TRUE(r->peers.empty());
  EXPECT_EQ(r->warnings, (std::vector<std::string>{
                             "Found 0 remote db files to pull from " + sync_.path() +
                                 ". Zero peers in a configured sync dir is usually a layout or setup problem, not a "
                                 "no-op.",
                             "  (sync directory is empty aside from what this process creates)"}));
  EXPECT_EQ(cap.sink().count("No remote databases found in " + sync_.path(), "tm_sync::sync_wrapper"), 1u);
  // With no peer tried, no report file is left behind, unlike in the failing run below.
  EXPECT_FALSE(fs::exists(report_file_));
}

TEST_F(SyncWrapperTest, PullAllWhereEveryPeerFailsRecordsEachFailure) {
  auto cb = client(b_);
  // A host folder whose name would colour the terminal if printed raw.
  sync_.write("h1\x1b[31m/dev1/sync.db", std::string(8192, 'x'));
  // Both files are filler that cannot be opened as a database, so each peer fails by itself.
  sync_.write("h2/dev2/sync.db", std::string(8192, 'y'));
  ScopedCapture cap(Level::Warn, "tm_sync");
  auto r = pull_all(cb);
  ASSERT_FALSE(r);
  // The last error names h2, which shows that the failure of h1 did not end the loop.
  EXPECT_TRUE(
      r.error().starts_with("all 2 peers failed; last error: all 1 discovered peers failed to open; last error: "
                            "Failed to open remote db " +
                            sync_.path() + "/h2/dev2/sync.db"))
      << r.error();
  // The escape character is spelt out in the host name and in the path alike.
  EXPECT_EQ(cap.sink().count("Skipping peer 'h1\\u{1b}[31m' (" + sync_.path() + "/h1\\u{1b}[31m/dev1/sync.db): ",
                             "tm_sync::sync_wrapper"),
            1u);
  for (const auto& line : cap.sink().lines()) EXPECT_EQ(line.message.find('\x1b'), std::string::npos) << line.message;
  EXPECT_EQ(cap.sink().count("Skipping peer 'h2' (" + sync_.path() + "/h2/dev2/sync.db): ", "tm_sync::sync_wrapper"),
            1u);
  // The call returned an error, yet the report is saved and lists both peers, in folder order.
  auto text = tm_platform::read_whole_file(report_file_);
  ASSERT_TRUE(text);
  auto report = SyncReport::from_json(*text);
  ASSERT_TRUE(report);
  ASSERT_EQ(report->peers.size(), 2u);
  EXPECT_EQ(report->peers[0].device_id, "dev1");
  EXPECT_EQ(report->peers[0].outcome.kind, PeerOutcome::Kind::Failed);
  EXPECT_EQ(report->peers[1].device_id, "dev2");
  EXPECT_EQ(report->peers[1].outcome.kind, PeerOutcome::Kind::Failed);
}

// Both servers push, so the folder holds a_'s own file beside that of b_, and a_ must take just
// the latter.
TEST_F(SyncWrapperTest, PullAllLeavesTheOwnStagingFileOut) {
  auto ca = client(a_), cb = client(b_);
  ASSERT_TRUE(cb.create_bucket("window_beta", "currentwindow"));
  ASSERT_TRUE(cb.insert_events(
      "window_beta", {tm_models::Event{std::nullopt, *tm_models::Instant::from_civil(2026, 12, 21, 9, 0, 0, 0),
                                       tm_models::Span::seconds(30), tm_models::Json::object()}}));
  ASSERT_TRUE(push(ca));
  ASSERT_TRUE(push(cb));
  auto r = pull_all(ca);
  ASSERT_TRUE(r) << r.error();
  std::int64_t pulled = 0;
  for (const auto& p : r->peers)
    for (const auto& b : p.buckets) pulled += b.events_new;
  // Beta's single event. Reading its own file too would add a second one.
  EXPECT_EQ(pulled, 1);
  std::vector<std::string> ids;
  const auto buckets = ca.get_buckets().value();
  for (const auto& [id, b] : buckets) ids.push_back(id);
  // The ids come out of the map sorted. A window_alpha-synced-from-… bucket here would mean that
  // a_ had imported its own events.
  EXPECT_EQ(ids,
            (std::vector<std::string>{"window_alpha", "window_beta-synced-from-" + sanitize_origin(cb.hostname())}));
}

}  // namespace
}  // namespace tm_sync
