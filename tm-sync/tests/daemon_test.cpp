// The daemon loop against a real server, with a short interval.
#include "daemon.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <set>
#include <thread>

#include <unistd.h>

#include "tm_platform/file_read.hpp"
#include "sync_folders.hpp"
#include "tm_testsupport/server_process.hpp"
#include "tm_testsupport/temp_dir.hpp"

namespace tm_sync {
namespace {

using namespace std::chrono_literals;

class DaemonTest : public ::testing::Test, protected test::SyncFolders {
 protected:
  bbtest::ServerProcess server_;

  tm_client::blocking::TmClient client() {
    auto c = tm_client::blocking::TmClient::create("127.0.0.1", server_.port(), "tm-sync-daemon-test", std::nullopt);
    EXPECT_TRUE(c) << c.error().to_string();
    return std::move(*c);
  }
};

TEST_F(DaemonTest, PassesRepeatAfterEachWaitUntilAStopSignal) {
  ASSERT_TRUE(server_.ready());
  auto c = client();
  std::atomic<bool> done{false};
  std::set<std::string> reports;  // each pass writes a report of its own start
  // run_daemon holds the test thread until it returns, so a second thread has to watch the report
  // and send the signal.
  std::thread watcher([&] {
    auto deadline = std::chrono::steady_clock::now() + 60s;
    while (!done && std::chrono::steady_clock::now() < deadline) {
      // The set drops repeated reads of one report, so its size counts distinct texts however
      // often the 5 ms poll meets the same file.
      if (auto text = tm_platform::read_whole_file(report_file_)) reports.insert(*text);
      if (reports.size() >= 3) {
        ::kill(::getpid(), SIGINT);
        return;
      }
      std::this_thread::sleep_for(5ms);
    }
  });
  auto r = run_daemon(c, DaemonArgs{std::nullopt, std::nullopt, std::nullopt, SyncMode::Push, 100ms});
  // Lets the watcher leave if the daemon ended early with an error; without it, join could last
  // until the deadline.
  done = true;
  watcher.join();
  EXPECT_TRUE(r) << r.error().text;
  EXPECT_GE(reports.size(), 3u);
}

TEST_F(DaemonTest, SyncDbChecksComeBeforeAnyPass) {
  auto c = client();
  auto relative = run_daemon(c, DaemonArgs{std::nullopt, std::nullopt, std::string("h/d/sync.db"), SyncMode::Pull});
  ASSERT_FALSE(relative);
  EXPECT_EQ(relative.error().debug, "\"Sync db path must be absolute\"");
  // Appending x to the folder's own path gives a sibling: for /tmp/s it is /tmp/sx/h/d/sync.db,
  // which a plain text prefix test would take as inside.
  auto outside = run_daemon(
      c, DaemonArgs{std::nullopt, std::nullopt, std::filesystem::path(sync_.path() + "x/h/d/sync.db"), SyncMode::Pull});
  ASSERT_FALSE(outside);
  EXPECT_EQ(outside.error().text, "Sync db path must be in sync directory");
  // A pass writes a report, so a missing file shows that both calls ended before one ran.
  EXPECT_FALSE(tm_platform::read_whole_file(report_file_));
}

}  // namespace
}  // namespace tm_sync
