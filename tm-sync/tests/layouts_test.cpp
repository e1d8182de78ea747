// Devices that sync in different ways meet: plain `sync` stages under
// "{hostname}/{device_id}/", the daemon and `sync --mode` under
// "{device_id}/", and every pull reads both. And what a plain `sync` says:
// on a first device, after a pull, with its server down. Real servers with
// their own homes, the real binary.
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "device.hpp"

namespace tm_sync {
namespace {

using test::contains;
using test::Device;
using test::occurrences;
const std::vector<std::string> kJson = {"Content-Type: application/json"};

// The host is a label stored in the bucket, and pulled copies are named after it: window_adv with
// advhost arrives elsewhere as window_adv-synced-from-advhost. The two events, one of 60 seconds
// and one of zero length, are the 2 that later checks count.
void add_bucket(Device& d, const std::string& id, const std::string& host) {
  auto& s = d.server();
  auto made = s.request("POST", "/api/0/buckets/" + id,
                        R"({"id":")" + id + R"(","type":"currentwindow","client":"test","hostname":")" + host + R"("})",
                        kJson);
  // A failed ASSERT here leaves just this helper; the calling test is marked as failed but goes
  // on.
  ASSERT_TRUE(made && made->status == 200);
  auto stored = s.request("POST", "/api/0/buckets/" + id + "/events",
                          R"([{"timestamp":"2026-12-20T10:00:00Z","duration":60,"data":{"app":")" + host + R"("}},)"
                          R"({"timestamp":"2026-12-20T11:00:00Z","duration":0,"data":{"app":")" + host + R"("}}])",
                          kJson);
  ASSERT_TRUE(stored && stored->status == 200);
}

// Two devices with servers of their own share one sync folder. The fixture is built anew for each
// test, so no test sees events or staged files of another.
class Layouts : public ::testing::Test {
 protected:
  void SetUp() override {
    add_bucket(plain_, "window_plain", "plainhost");
    add_bucket(advanced_, "window_adv", "advhost");
  }
  // Checks for exit code 0 and hands back the output. EXPECT is used because ASSERT cannot stand
  // in a function that returns a value. Tests that await a failure or use another folder call
  // Device::sync directly.
  test::ProgramRun run(Device& d, std::vector<std::string> args) {
    auto r = d.sync(sync_.path(), std::move(args));
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    return r;
  }

  // Declared before the devices so that it is destroyed after them.
  tm_testsupport::TempDir sync_{"tm-sync-layouts"};
  Device plain_;
  Device advanced_;
};

TEST_F(Layouts, PlainSyncAndTheAdvancedFormReceiveEachOther) {
  // Each order: the advanced device first, then the plain one, then again.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    run(advanced_, {"sync", "--mode", "both"});
    run(plain_, {"sync"});
  }
  run(advanced_, {"sync", "--mode", "both"});
  // One client of a device at a time: each in a statement of its own.
  const std::string plain_host = plain_.client().hostname();
  const std::string plain_id = plain_.device_id();
  const std::string advanced_id = advanced_.device_id();
  ASSERT_FALSE(plain_id.empty());
  ASSERT_FALSE(advanced_id.empty());
  // The two layouts must really differ on disk, or the exchange below would prove nothing about
  // reading both.
  EXPECT_TRUE(std::filesystem::is_regular_file(sync_.dir() / plain_host / plain_id / "sync.db"));
  EXPECT_TRUE(std::filesystem::is_regular_file(sync_.dir() / advanced_id / "sync.db"));
  EXPECT_EQ(test::server_events(plain_.client(), "window_adv-synced-from-advhost"),
            test::server_events(advanced_.client(), "window_adv"));
  EXPECT_EQ(test::server_events(advanced_.client(), "window_plain-synced-from-plainhost"),
            test::server_events(plain_.client(), "window_plain"));
  // Two empty lists would also be equal, so the number of events is checked as well.
  EXPECT_EQ(test::server_events(plain_.client(), "window_adv-synced-from-advhost").size(), 2u);
}

TEST_F(Layouts, ThreeDevicesEachSyncingTheirOwnWayAllMeet) {
  Device third;
  add_bucket(third, "window_third", "thirdhost");
  // The third device pushes last in round 0, so the other two cannot receive its events before
  // round 1.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    run(plain_, {"sync"});
    run(advanced_, {"sync", "--mode", "both"});
    run(third, {"sync", "--mode", "pull"});
    run(third, {"sync", "--mode", "push"});
  }
  // Each string joins a bucket id and its host label with '|'; "window_adv|advhost" is split into
  // "window_adv" and "advhost" below.
  const std::vector<std::pair<Device*, std::string>> devices = {
      {&plain_, "window_plain|plainhost"}, {&advanced_, "window_adv|advhost"}, {&third, "window_third|thirdhost"}};
  for (const auto& [from, bucket_and_host] : devices) {
    const auto bar = bucket_and_host.find('|');
    const std::string bucket = bucket_and_host.substr(0, bar), host = bucket_and_host.substr(bar + 1);
    const auto want = test::server_events(from->client(), bucket);
    // Checked before the comparisons, since an empty source would match an empty copy.
    ASSERT_EQ(want.size(), 2u);
    for (const auto& [to, unused] : devices) {
      // A device has no synced copy of its own bucket, which leaves six pairs to compare.
      if (to == from) continue;
      EXPECT_EQ(test::server_events(to->client(), bucket + "-synced-from-" + host), want) << bucket;
    }
  }
}

TEST_F(Layouts, DaemonFindsPlainSyncAndPlainSyncFindsTheDaemon) {
  std::filesystem::create_directories(std::filesystem::path(advanced_.home()) / "data/timora/tm-sync");
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before the daemon starts and needs it.
  std::ofstream(std::filesystem::path(advanced_.home()) / "data/timora/tm-sync/config.toml") << "[daemon]\npull = true\n";
  run(plain_, {"sync"});
  bbtest::ServerProcess daemon(advanced_.sync_args(sync_.path(), {"daemon"}));
  // Stopping earlier could cut off the first pass; this line in the output shows that a sync has
  // been done.
  ASSERT_TRUE(test::wait_for_out(daemon, "Synced ")) << daemon.out();
  daemon.stop();
  // The first plain run staged data for the daemon to find; this second one picks up what the
  // daemon staged.
  auto second = run(plain_, {"sync"});
  EXPECT_EQ(test::server_events(plain_.client(), "window_adv-synced-from-advhost").size(), 2u) << second.out;
  EXPECT_EQ(test::server_events(advanced_.client(), "window_plain-synced-from-plainhost").size(), 2u) << daemon.out();
}

TEST_F(Layouts, WhatPlainSyncSaysOnAFirstDeviceAfterAPullAndWithItsServerDown) {
  // The leading "]: " ties the match to the end of a log line's prefix.
  const std::string zero = "]: Found 0 remote db files to pull from";
  auto first = run(plain_, {"sync"});
  // Alone in the folder, the zero-peers warning is true: it comes once.
  EXPECT_EQ(occurrences(first.out, zero), 1u) << first.out;
  EXPECT_FALSE(contains(first.out, "did not select")) << first.out;
  // This looks for a backslash followed by an n, a line break printed in escaped form, not for a
  // real one.
  EXPECT_FALSE(contains(first.out, "\\n")) << first.out;
  EXPECT_FALSE(contains(first.out, "tm_sync::accessmethod")) << first.out;

  // A push alone gives the plain device a peer to find without the advanced one pulling anything.
  run(advanced_, {"sync", "--mode", "push"});
  auto second = run(plain_, {"sync"});
  EXPECT_FALSE(contains(second.out, zero)) << second.out;
  EXPECT_FALSE(contains(second.out, "did not select")) << second.out;
  EXPECT_FALSE(contains(second.out, "\\n")) << second.out;
  EXPECT_FALSE(contains(second.out, "WARN")) << second.out;
  // The 2 events are those SetUp stored on the advanced device. Nothing is pushed because the
  // first run already staged the plain device's own two.
  EXPECT_TRUE(contains(second.out, "Synced 2 events in from 1/1 peers (0 skipped, 0 failed); pushed 0 events")) << second.out;
  // A progress line never runs into the next log line.
  EXPECT_FALSE(contains(second.out, "\u2026)\r[")) << second.out;

  plain_.kill_server();
  // Called directly because run() expects exit code 0.
  auto down = plain_.sync(sync_.path(), {"sync"});
  EXPECT_EQ(down.code, 1) << down.out << down.err;
  EXPECT_EQ(occurrences(down.err, "Error: "), 1u) << down.err;
  EXPECT_TRUE(contains(down.err, "not responding")) << down.err;
  // The dead server is the device's own, so the run must end with that one error, without blaming
  // peers and without starting the push.
  EXPECT_FALSE(contains(down.out + down.err, "peers failed")) << down.out << down.err;
  EXPECT_FALSE(contains(down.out, "Pushing")) << down.out;
}

TEST_F(Layouts, AFirstPlainSyncCreatesAMissingSyncFolderAndPushes) {
  // The parent exists but this folder does not, so the run has to create it before staging the two
  // events from SetUp.
  const std::string missing = (std::filesystem::path(sync_.path()) / "not-yet").string();
  auto r = plain_.sync(missing, {"sync"});
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_TRUE(contains(r.out, "pushed 2 events")) << r.out;
  EXPECT_TRUE(std::filesystem::is_directory(missing));
}

}  // namespace
}  // namespace tm_sync
