/*
 * Checks how a profile becomes a set of folders: the root name, the module folder shared by
 * configuration and data, and the log folder under the same root. Tests that set a profile or
 * expect a fatal stop do so in a child process, and the rest resolve folders in the test process
 * itself. Mismatches are gathered as text, so an empty report means success.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>

#include "env_fixture.hpp"
#include "tm_env/dirs.hpp"
#include "tm_env/profile.hpp"

namespace tm_env {
namespace {

namespace fs = std::filesystem;

// Gives a missing path a printable form, so optional results can be compared and reported as plain
// text.
std::string show(const std::optional<fs::path>& p) { return p ? p->string() : "none"; }

// Checks one profile's folders in a child process; returns the mismatches.
std::string check_folders(const std::string& profile, const fs::path& config, const fs::path& log) {
  // This has to come before the first current_profile call below; an empty name skips it to
  // exercise the unset profile.
  if (!profile.empty()) set_profile(profile);
  std::string bad;
  auto c = migrate_or_create_config_dir(current_profile());
  if (show(c) != config.string()) bad += "config dir " + show(c) + "; ";
  auto d = migrate_or_create_data_dir(current_profile());
  // Data is compared with the configuration path because both must resolve to the same folder.
  if (show(d) != config.string()) bad += "data dir " + show(d) + "; ";
  auto l = create_log_dir(current_profile(), kServerModule);
  if (show(l) != log.string()) bad += "log dir " + show(l) + "; ";
  for (const auto& p : {config, log}) {
    struct stat st {};
    // The mask drops the file type bits; what remains must be 0700, access for the owner alone.
    if (::stat(p.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) bad += "not created: " + p.string() + "; ";
    else if ((st.st_mode & 0777) != 0700) bad += "mode of " + p.string() + "; ";
  }
  return bad;
}

TEST(Dirs, FoldersPerProfile) {
  struct Case {
    std::string profile;  // "" leaves the profile unset
    bool legacy_layout;
    std::string root;
  };
  // The legacy file moves just the testing profile back to timora; work stays in timora-work with
  // or without it.
  const Case cases[] = {
      {"", false, "timora"},
      {"default", false, "timora"},
      {"testing", false, "timora-testing"},
      {"testing", true, "timora"},
      {"work", false, "timora-work"},
      {"work", true, "timora-work"},
  };
  for (const auto& c : cases) {
    test::TempHome t;
    if (c.legacy_layout) test::write_text(t.local() / "timora/sqlite-testing.db", "");
    fs::path config = t.local() / c.root / "tm-server-next";
    fs::path log = t.local() / c.root / "Logs" / "tm-server-next";
    auto r = test::run_child([&] { return check_folders(c.profile, config, log); });
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.report, "") << c.profile << (c.legacy_layout ? " (legacy layout)" : "");
  }
}

TEST(Dirs, DataDirOfAnotherProfileAndRootNames) {
  test::TempHome t;
  EXPECT_EQ(show(migrate_or_create_data_dir("work")), (t.local() / "timora-work/tm-server-next").string());
  EXPECT_EQ(show(migrate_or_create_data_dir("default")), (t.local() / "timora/tm-server-next").string());
  EXPECT_EQ(profile_root_name("default"), "timora");
  EXPECT_EQ(profile_root_name(""), "timora");
  EXPECT_EQ(profile_root_name("work"), "timora-work");
  EXPECT_EQ(profile_root_name("testing"), "timora-testing");
  // The comparison with "default" is case sensitive, so "Default" is an ordinary profile with a
  // root of its own.
  EXPECT_EQ(profile_root_name("Default"), "timora-Default");
  // A settings file in the roaming folder is enough to select the legacy layout. The same call
  // gave timora-testing a moment ago, so the root name is looked up anew rather than remembered.
  test::write_text(t.roaming() / "timora/settings-testing.json", "");
  EXPECT_EQ(profile_root_name("testing"), "timora");
}

TEST(Dirs, ModuleDirPathOnlyLooks) {
  test::TempHome t;
  // A misplaced twin with a database would be migrated by the data folder's
  // resolution; the path alone must leave it, and create nothing.
  test::write_text(t.roaming() / "timora-work/tm-server-next/sqlite.db", "history");
  EXPECT_EQ(show(module_dir_path("work", kServerModule)), (t.local() / "timora-work/tm-server-next").string());
  EXPECT_EQ(show(module_dir_path("default", "tm-sync")), (t.local() / "timora/tm-sync").string());
  EXPECT_FALSE(fs::exists(t.local() / "timora-work"));
  EXPECT_FALSE(fs::exists(t.local() / "timora"));
  EXPECT_EQ(test::read_text(t.roaming() / "timora-work/tm-server-next/sqlite.db"), "history");
}

TEST(Dirs, SecondResolutionReusesAndRecreates) {
  test::TempHome t;
  auto first = migrate_or_create_config_dir(current_profile());
  ASSERT_TRUE(first);
  // Removing the folder between the calls shows that the second one creates it again instead of
  // just returning the known path.
  fs::remove_all(*first);
  auto second = migrate_or_create_config_dir(current_profile());
  EXPECT_EQ(show(second), show(first));
  EXPECT_TRUE(fs::is_directory(*first));
}

TEST(Dirs, WithoutBaseFolders) {
  test::TempHome t;
  {
    // Without a base folder the calls return no path and do not stop the process. The variables
    // come back when this block ends.
    test::EnvVar h("HOME", std::nullopt), d("XDG_DATA_HOME", std::nullopt);
    EXPECT_FALSE(migrate_or_create_config_dir(current_profile()));
    EXPECT_FALSE(migrate_or_create_data_dir("work"));
    EXPECT_FALSE(module_dir_path("work", kServerModule));
    EXPECT_FALSE(create_log_dir(current_profile(), "tm-server-next"));
  }
  // No roaming folder: the local folder is used without any check.
  test::EnvVar h("HOME", std::nullopt), c("XDG_CONFIG_HOME", std::nullopt);
  // XDG_DATA_HOME is set again here, so the local base exists while the roaming one does not.
  EXPECT_EQ(show(migrate_or_create_data_dir("solo")), (t.local() / "timora-solo/tm-server-next").string());
}

TEST(Dirs, CreationFailuresStop) {
  struct Case {
    bool log;
    std::string message;
  };
  // Error 20 is ENOTDIR on Linux: a regular file stands where the root folder belongs, so no
  // folder can be made below it.
  const Case cases[] = {
      {false, "Unable to create dir: Not a directory (os error 20)"},
      {true, "Unable to create log dir: Not a directory (os error 20)"},
  };
  for (const auto& c : cases) {
    test::TempHome t;
    test::write_text(t.local() / "timora", "a file where the root folder should be");
    auto r = test::run_child([&] {
      if (c.log) create_log_dir(current_profile(), "tm-server-next");
      else migrate_or_create_config_dir(current_profile());
      // Reached just when the call wrongly returns; the child then exits with 0 and the check for
      // 101 fails.
      return std::string("returned");
    });
    EXPECT_EQ(r.exit_code, 101);
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
  }
}

TEST(Dirs, ConcurrentFirstUse) {
  test::TempHome t;
  auto r = test::run_child([&] {
    constexpr int kThreads = 8;
    std::optional<fs::path> dirs[kThreads];
    // These views are read after the threads have ended, so the profile text behind them must
    // outlive the thread that set it.
    std::string_view profiles[kThreads];
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&, i] {
        // Each thread sets the profile and resolves the folder itself, so both first uses race,
        // and every thread must still see "work" and the same path.
        set_profile("work");
        profiles[i] = current_profile();
        dirs[i] = migrate_or_create_config_dir(current_profile());
      });
    }
    for (auto& th : threads) th.join();
    for (int i = 0; i < kThreads; ++i) {
      if (profiles[i] != "work") return std::string("profile seen as ") + std::string(profiles[i]);
      if (dirs[i] != t.local() / "timora-work/tm-server-next") return "folder " + show(dirs[i]);
    }
    return std::string();
  });
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.report, "");
}

}  // namespace
}  // namespace tm_env
