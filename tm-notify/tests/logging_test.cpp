/*
 * Checks log rotation, the test for rotated names, the line format and the one-time installation
 * of the logger. The rotation tests build files of a chosen size and age in a temporary folder,
 * call rotate_log with a fixed time and compare the whole folder listing, so a file wrongly
 * deleted or left behind shows up. The setup tests steer the data folder through environment
 * variables. The time zone, working directory and installed logger belong to the whole process, so
 * tests must not leave them changed.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <string>

#include "tm_notify/logging.hpp"
#include "tm_testsupport/env_var.hpp"
#include "tm_testsupport/temp_dir.hpp"

namespace tm_notify::logging {
namespace {

namespace fs = std::filesystem;
using tm_testsupport::EnvVar;
using tm_testsupport::TempDir;

// 2026-12-27 01:02:03 UTC.
constexpr std::time_t kNow = 1798333323;

std::set<std::string> names(const fs::path& folder) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(folder)) out.insert(e.path().filename().string());
  return out;
}

// The temporary stream closes at the end of its statement, so the resize works on a finished
// one-byte file. The age is set last because writing and resizing both update the modification
// time.
void make_file(const fs::path& p, std::uintmax_t size, int age_hours) {
  std::ofstream(p).put('x');
  fs::resize_file(p, size);
  fs::last_write_time(p, fs::file_time_type::clock::now() - std::chrono::hours(age_hours));
}

// Local time is UTC for these tests, so the rotated name is known.
class Rotation : public ::testing::Test {
 protected:
  // Members are initialized before this body runs, so TZ is already set when tzset reads it.
  Rotation() { ::tzset(); }
  ~Rotation() override {
    // Left to member destruction, the override would end after this body, too late for the tzset
    // below to notice.
    tz_.reset();
    ::tzset();
  }
  std::optional<EnvVar> tz_{std::in_place, "TZ", "UTC"};
  TempDir dir_{"tm-notify-log"};
  fs::path log_ = dir_.dir() / "tm-notify.log";
};

TEST_F(Rotation, OnlyAFileLargerThanTheLimitIsRotated) {
  make_file(log_, kRotateAboveBytes, 0);
  ASSERT_TRUE(rotate_log(log_, kNow).has_value());
  EXPECT_EQ(names(dir_.dir()), std::set<std::string>{"tm-notify.log"});

  // The limit itself is still allowed; one byte more triggers the rename.
  fs::resize_file(log_, kRotateAboveBytes + 1);
  ASSERT_TRUE(rotate_log(log_, kNow).has_value());
  EXPECT_EQ(names(dir_.dir()), std::set<std::string>{"tm-notify.2026-12-27_01-02-03.log"});
  EXPECT_EQ(fs::file_size(dir_.dir() / "tm-notify.2026-12-27_01-02-03.log"), kRotateAboveBytes + 1);
}

TEST_F(Rotation, AMissingFileIsNoError) {
  EXPECT_TRUE(rotate_log(log_, kNow).has_value());
  EXPECT_TRUE(names(dir_.dir()).empty());
}

TEST_F(Rotation, KeepsTheFiveNewestAndLeavesOtherNamesAlone) {
  struct Case {
    int already_rotated;
    std::size_t deleted;
  };
  // The log rotated now counts too: 4 + 1 = 5 all stay, 5 + 1 = 6 loses one, 7 + 1 = 8 loses
  // three.
  for (Case c : {Case{4, 0}, Case{5, 1}, Case{7, 3}}) {
    TempDir dir{"tm-notify-log"};
    fs::path log = dir.dir() / "tm-notify.log";
    std::vector<std::string> rotated;
    for (int i = 0; i < c.already_rotated; ++i) {
      // Any "tm-notify.*.log" counts, whoever wrote it; the last ones are oldest.
      std::string name = i == c.already_rotated - 1 ? "tm-notify.written-by-hand.log"
                                                    : "tm-notify.2026-01-0" + std::to_string(i + 1) + "_00-00-00.log";
      // A higher index means an older file, while the dates in the names run the other way, so
      // choosing by name instead of modification time would delete the wrong ones.
      make_file(dir.dir() / name, 10, 10 + i);
      rotated.push_back(name);
    }
    const std::set<std::string> others = {"tm-notify.log.bak", "tm-notify-old.log", "other.log", "tm-notify.txt",
                                          "tm-notifyX.log"};
    // At 1000 hours these are older than the rotated logs, so a pattern that matched them too
    // would delete them first.
    for (const auto& o : others) make_file(dir.dir() / o, 10, 1000);
    make_file(log, kRotateAboveBytes + 1, 0);

    ASSERT_TRUE(rotate_log(log, kNow).has_value());
    std::set<std::string> want = others;
    want.insert("tm-notify.2026-12-27_01-02-03.log");
    for (std::size_t i = 0; i + c.deleted < rotated.size(); ++i) want.insert(rotated[i]);
    EXPECT_EQ(names(dir.dir()), want) << c.already_rotated;
  }
}

TEST_F(Rotation, APathWithoutFolderFails) {
  fs::path cwd = fs::current_path();
  fs::current_path(dir_.dir());
  make_file("big.log", kRotateAboveBytes + 1, 0);
  auto no_dir = rotate_log("big.log", kNow);
  // Restored before the first assertion, since a failed ASSERT returns at once and would leave
  // later tests in the temporary folder.
  fs::current_path(cwd);
  ASSERT_FALSE(no_dir.has_value());
  EXPECT_EQ(no_dir.error().message, "Failed to get log dir");
  EXPECT_EQ(names(dir_.dir()), std::set<std::string>{"big.log"});
}

TEST(RotatedName, Table) {
  struct Case {
    const char* name;
    bool rotated;
  };
  // In "tm-notify.log" a single dot would have to serve both the prefix and the suffix, so the
  // live log does not match; an empty middle part between two dots does.
  const Case cases[] = {
      {"tm-notify.log", false},
      {"tm-notify.2026-12-27_01-02-03.log", true},
      {"tm-notify..log", true},
      {"tm-notify.x.log", true},
      {"tm-notify.log.bak", false},
      {"tm-notify-1.log", false},
      {"tm-notify.\xff.log", true},
      {"other.2026.log", false},
      {"tm-notify.2026.LOG", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_rotated_log(c.name, "tm-notify"), c.rotated) << c.name;
}

TEST(LogLine, TimeLevelTargetMessage) {
  tm_platform::log::Record r{tm_platform::log::Level::Warn, "tm_notify", "Timora server not ready"};
  std::string line = format_log_line(r);
  EXPECT_TRUE(std::regex_match(line, std::regex(R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d WARN tm_notify\] Timora server not ready)")))
      << line;
}

TEST(SetupLogging, AppendsInstallsOnceAndRefusesASecondLogger) {
  TempDir home{"tm-notify-home"};
  EnvVar data("XDG_DATA_HOME", home.path());
  fs::path want = home.dir() / "timora" / "Logs" / "tm-notify" / "tm-notify.log";
  fs::create_directories(want.parent_path());
  std::ofstream(want) << "earlier run\n";

  // A logger left by an earlier test would make the first setup fail, so it is taken out here and
  // put back after the second call.
  auto previous = tm_platform::log::replace(nullptr);
  auto first = setup_logging(/*verbose=*/true);
  ASSERT_TRUE(first.has_value()) << first.error().message;
  EXPECT_EQ(*first, want);
  EXPECT_TRUE(tm_platform::log::enabled(tm_platform::log::Level::Debug, "tm_datastore::worker"));
  EXPECT_FALSE(tm_platform::log::enabled(tm_platform::log::Level::Trace, "tm_notify"));
  auto second = setup_logging(false);
  tm_platform::log::replace(previous);

  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().message,
            "Failed to initialize logger: attempted to set a logger after the logging system was already initialized");
  std::ifstream in(want);
  std::string l1, l2;
  // The old line must still come first, which shows that the file is appended to and not
  // truncated.
  std::getline(in, l1);
  std::getline(in, l2);
  EXPECT_EQ(l1, "earlier run");
  EXPECT_TRUE(l2.ends_with(" INFO tm_notify::logging] Logging initialized (log file: " + want.string() + ")")) << l2;
}

TEST(SetupLogging, NoDataFolder) {
  EnvVar data("XDG_DATA_HOME", std::nullopt);
  EnvVar home("HOME", std::nullopt);
  auto r = setup_logging(false);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "Failed to get local data dir");
}

}  // namespace
}  // namespace tm_notify::logging
