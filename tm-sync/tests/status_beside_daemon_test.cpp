// `status` while a daemon runs for the same server: the doctor takes no lock
// and writes no lock or log file; a command that needs the lock names the
// lock file and the process holding it. A real server and the real binary.
#include <algorithm>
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

// The names of every entry below `root` (none when it does not exist).
std::vector<std::string> names_below(const fs::path& root) {
  std::vector<std::string> out;
  if (!fs::exists(root)) return out;
  for (const auto& e : fs::recursive_directory_iterator(root)) out.push_back(fs::relative(e.path(), root).string());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(StatusBesideDaemon, TheDoctorAnswersAndOtherCommandsNameTheHolder) {
  Device d;
  tm_testsupport::TempDir sync("tm-sync-beside");
  const fs::path data = fs::path(d.home()) / "data/timora";

  // Alone, the doctor leaves no trace in the data folder at all.
  auto alone = d.sync(sync.path(), {"status"});
  ASSERT_EQ(alone.code, 0) << alone.out << alone.err;
  EXPECT_TRUE(contains(alone.out, "tm-sync status\n")) << alone.out;
  EXPECT_FALSE(fs::exists(data / "client_locks")) << alone.out;
  EXPECT_FALSE(fs::exists(data / "Logs/tm-sync")) << alone.out;

  bbtest::ServerProcess daemon(d.sync_args(sync.path(), {"daemon"}));
  ASSERT_TRUE(test::wait_for_out(daemon, "Sync pass done")) << daemon.out() << daemon.err();
  const auto locks = names_below(data / "client_locks");
  const auto logs = names_below(data / "Logs");
  ASSERT_EQ(locks.size(), 1u);

  auto doctor = d.sync(sync.path(), {"status"});
  EXPECT_EQ(doctor.code, 0) << doctor.out << doctor.err;
  EXPECT_TRUE(contains(doctor.out, "server: 127.0.0.1:" + std::to_string(d.port()) + "  reachable\n")) << doctor.out;
  EXPECT_EQ(names_below(data / "client_locks"), locks);
  EXPECT_EQ(names_below(data / "Logs"), logs);

  const std::string lock_file = (data / "client_locks" / locks[0]).string();
  for (const std::vector<std::string>& args : {std::vector<std::string>{"sync"}, {"list"}, {"status", "--clean-legacy"}}) {
    SCOPED_TRACE(args[0] + (args.size() > 1 ? " " + args[1] : ""));
    auto refused = d.sync(sync.path(), args);
    EXPECT_EQ(refused.code, 1) << refused.out << refused.err;
    EXPECT_TRUE(contains(refused.err, "Error: \"Another tm-sync for the server at 127.0.0.1 port " +
                                          std::to_string(d.port()) + " is already running: process " +
                                          std::to_string(daemon.pid()) + " ("))
        << refused.err;
    EXPECT_TRUE(contains(refused.err, " daemon) holds the lock file " + lock_file + "; stop it")) << refused.err;
  }
  daemon.stop();
}

}  // namespace
}  // namespace tm_sync
