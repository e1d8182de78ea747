// A push or a pull cut off part-way (tm-sync killed, or its server killed
// under it) and then run again to its end: the destination ends with every
// event of the source, once. Real tm-servers with their own homes share one
// sync folder; tm-sync runs as the real binary.
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "device.hpp"
#include "tm_datastore/datastore.hpp"
#include "sync_pass.hpp"

namespace tm_sync {
namespace {

namespace fs = std::filesystem;
using test::Device;

// Four pages: three full ones (4999 events each stored) and a short one.
constexpr int kEvents = 15500;
const std::vector<std::string> kJson = {"Content-Type: application/json"};

// Events `from` to `from + count - 1`; `later` seconds are added to each
// start (a heartbeat that comes after everything stored so far).
void add_events(Device& d, const std::string& bucket, int from, int count, std::time_t later = 0) {
  auto& s = d.server();
  if (from == 0) {
    auto made = s.request("POST", "/api/0/buckets/" + bucket,
                          R"({"id":")" + bucket + R"(","type":"currentwindow","client":"test","hostname":"alpha"})",
                          kJson);
    ASSERT_TRUE(made && made->status == 200) << (made ? made->body : "no reply");
  }
  for (int start = from; start < from + count; start += 4000) {
    std::string body = "[";
    for (int i = start; i < std::min(from + count, start + 4000); ++i) {
      if (i > start) body += ",";
      // 100 s apart from 2027-01-01 over 18 days (more than the seven days
      // of repair, which would hide doubles), each lasting 5 to 208 s: page
      // cursors cut through some of them.
      std::time_t t = 1798761600 + 100 * static_cast<std::time_t>(i) + later;
      char when[32];
      std::strftime(when, sizeof when, "%Y-%m-%dT%H:%M:%SZ", std::gmtime(&t));
      body += std::string(R"({"timestamp":")") + when + R"(","duration":)" + std::to_string(5 + 7 * (i % 30)) +
              R"(,"data":{"i":)" + std::to_string(i) + "}}";
    }
    body += "]";
    auto stored = s.request("POST", "/api/0/buckets/" + bucket + "/events", body, kJson);
    ASSERT_TRUE(stored && stored->status == 200) << (stored ? stored->body : "no reply");
  }
}

// The events of a staging file's bucket, as server_events() writes them.
std::vector<std::string> staging_events(const fs::path& db, const std::string& bucket) {
  auto opened = open_peer_db(db);
  EXPECT_TRUE(opened) << (opened ? "" : opened.error());
  std::vector<std::string> out;
  if (!opened) return out;
  auto& ds = std::get<tm_datastore::Datastore>(*opened);
  auto events = ds.get_events(bucket, std::nullopt, std::nullopt, std::nullopt);
  EXPECT_TRUE(events);
  if (events) {
    for (auto e : *events) {
      e.id.reset();
      std::string text;
      e.serialize_json(text);
      out.push_back(std::move(text));
    }
  }
  ds.close();
  return out;
}

enum class Direction { Push, Pull };
enum class Cut { KillSync, KillServer };

struct CutCase {
  const char* name;
  Direction direction;
  Cut cut;
  const char* progress;  // the progress line at which the run is cut
};

class CutOff : public ::testing::TestWithParam<CutCase> {
 protected:
  // Runs `args` on `device` and cuts it as the case says once its output
  // shows the case's progress line; then brings the server back if it was
  // the one killed.
  void run_and_cut(Device& device, std::vector<std::string> args) {
    bbtest::ServerProcess run(device.sync_args(sync_.path(), std::move(args)));
    ASSERT_TRUE(test::wait_for_out(run, GetParam().progress)) << run.out() << run.err();
    if (GetParam().cut == Cut::KillSync) {
      run.kill_now();
    } else {
      device.kill_server();
      auto code = run.wait(std::chrono::seconds(240));
      EXPECT_EQ(code, 1) << run.out() << run.err();
      ASSERT_TRUE(device.start());
    }
  }
  void run_to_end(Device& device, std::vector<std::string> args) {
    auto r = device.sync(sync_.path(), std::move(args));
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    last_out_ = r.out;
  }

  tm_testsupport::TempDir sync_{"tm-sync-cutoff"};
  Device a_;
  Device b_;
  std::string last_out_;
};

TEST_P(CutOff, RunAgainTheDestinationGetsEveryEventOnce) {
  add_events(a_, "window_a", 0, kEvents);
  const std::vector<std::string> push = {"sync", "--mode", "push"}, pull = {"sync", "--mode", "pull"};
  const fs::path staging = sync_.dir() / a_.device_id() / "sync.db";

  if (GetParam().direction == Direction::Push) {
    run_and_cut(a_, push);
    add_events(a_, "window_a", kEvents, 1, 3600);  // one new heartbeat meanwhile
    run_to_end(a_, push);
    run_to_end(a_, push);
    auto want = test::server_events(a_.client(), "window_a");
    ASSERT_EQ(want.size(), static_cast<std::size_t>(kEvents + 1));
    EXPECT_EQ(staging_events(staging, "window_a"), want);
    EXPECT_FALSE(test::contains(last_out_, "Older history")) << last_out_;
  } else {
    run_to_end(a_, push);
    run_and_cut(b_, pull);
    add_events(a_, "window_a", kEvents, 1, 3600);
    run_to_end(a_, push);
    run_to_end(b_, pull);
    run_to_end(b_, pull);
    auto want = test::server_events(a_.client(), "window_a");
    ASSERT_EQ(want.size(), static_cast<std::size_t>(kEvents + 1));
    EXPECT_EQ(test::server_events(b_.client(), "window_a-synced-from-alpha"), want);
    EXPECT_FALSE(test::contains(last_out_, "Older history")) << last_out_;
    EXPECT_TRUE(test::contains(last_out_, "  \u2713 Already up to date!")) << last_out_;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, CutOff,
    ::testing::Values(CutCase{"PushKilledAfterFirstPage", Direction::Push, Cut::KillSync, "(4999/"},
                      CutCase{"PushKilledInTheMiddle", Direction::Push, Cut::KillSync, "(9998/"},
                      CutCase{"PushKilledBeforeLastPage", Direction::Push, Cut::KillSync, "(14997/"},
                      CutCase{"PushServerGoneAfterFirstPage", Direction::Push, Cut::KillServer, "(4999/"},
                      CutCase{"PushServerGoneBeforeLastPage", Direction::Push, Cut::KillServer, "(14997/"},
                      CutCase{"PullKilledAfterFirstPage", Direction::Pull, Cut::KillSync, "(4999/"},
                      CutCase{"PullKilledInTheMiddle", Direction::Pull, Cut::KillSync, "(9998/"},
                      CutCase{"PullKilledBeforeLastPage", Direction::Pull, Cut::KillSync, "(14997/"},
                      CutCase{"PullServerGoneAfterFirstPage", Direction::Pull, Cut::KillServer, "(4999/"},
                      CutCase{"PullServerGoneInTheMiddle", Direction::Pull, Cut::KillServer, "(9998/"}),
    [](const ::testing::TestParamInfo<CutCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tm_sync
