// A read-only file that its owner rewrites while it is read: the end of
// the read fails, and the worker, which wrote nothing, says so instead of
// speaking of a failed commit and lost events.
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_support.hpp"
#include "tm_datastore/datastore.hpp"
#include "tm_platform/log.hpp"

namespace tm_datastore {
namespace {

using namespace tm_datastore::testing;

TEST(ReadOnlyRewritten, AFailedReadIsNoLostCommit) {
  TempDir dir;
  std::string full = dir.file("peer.db");
  {
    auto ds = Datastore::open(full);
    ok(ds.create_bucket(bucket("peer")));
    std::vector<tm_models::Event> events;
    for (int i = 0; i < 3000; ++i) events.push_back(event("2024-01-01T10:00:00Z", i + 1));
    ok(ds.insert_events("peer", events));
    close_and_wait(ds);
  }
  auto ro = ok(Datastore::open_readonly_checked(full));
  EXPECT_EQ(ok(ro.get_event_count("peer", std::nullopt, std::nullopt)), 3000);
  {
    // Its owner writes it anew: every page past the header is other bytes.
    std::fstream f(full, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(4096);
    std::string junk(std::filesystem::file_size(full) - 4096, '\x5a');
    f.write(junk.data(), static_cast<std::streamsize>(junk.size()));
  }
  tm_platform::log::ScopedCapture cap;
  (void)ro.get_events("peer", std::nullopt, std::nullopt, std::nullopt);
  auto commit = ro.force_commit();
  ASSERT_FALSE(commit.has_value());
  EXPECT_EQ(commit.error().text, "Reading the database failed: database disk image is malformed");
  EXPECT_EQ(cap.sink().count("Reading a read-only database failed: database disk image is malformed; it was "
                             "probably being written by another program while it was read, and nothing was lost"),
            1u);
  EXPECT_EQ(cap.sink().count("events lost"), 0u);
  EXPECT_EQ(cap.sink().count("Failed to commit"), 0u);
  close_and_wait(ro);
}

}  // namespace
}  // namespace tm_datastore
