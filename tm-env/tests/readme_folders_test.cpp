// README.md's folder table against the server's own path functions, per
// profile, with and without the XDG variables, so the two cannot drift.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>

#include "env_fixture.hpp"
#include "readme_folders.hpp"
#include "tm_platform/known_folders.hpp"
#include "tm_env/config.hpp"
#include "tm_env/device_id.hpp"
#include "tm_env/dirs.hpp"
#include "tm_env/profile.hpp"

namespace tm_env {
namespace {

namespace fs = std::filesystem;

// The rows the table must have, each checked below.
const std::set<std::string> kRows = {"configuration file", "device identifier", "database", "logs",
                                     "misplaced folder of an older release"};

std::string label_of(const readme::FolderRow& r) {
  for (const auto& k : kRows)
    if (r.what.starts_with(k)) return k;
  return "";
}

// The README's rule for other profiles: "timora-<profile>" in place of "timora".
std::string for_profile(std::string path, const std::string& profile) {
  if (profile == "default") return path;
  auto at = path.find("/timora/");
  if (at == std::string::npos) return path;
  return path.replace(at, 8, "/timora-" + profile + "/");
}

// In a child (the profile is fixed once per process): every row's path
// against what the server resolves; returns the mismatches.
std::string check_rows(const std::vector<readme::FolderRow>& rows, const std::string& profile, bool xdg,
                       const test::TempHome& t) {
  std::optional<test::EnvVar> no_data, no_config;
  if (!xdg) {
    no_data.emplace("XDG_DATA_HOME", std::nullopt);
    no_config.emplace("XDG_CONFIG_HOME", std::nullopt);
  }
  std::map<std::string, std::string> vars = {
      {"XDG_DATA_HOME", t.local().string()}, {"XDG_CONFIG_HOME", t.roaming().string()}, {"HOME", t.home().string()}};
  std::map<std::string, fs::path> readme_path;
  for (const auto& r : rows) {
    std::string text = xdg ? r.where : r.fallback;
    if (text.empty()) return "row without a path: " + r.what;
    readme_path[label_of(r)] = readme::expand(for_profile(text, profile), vars);
  }

  set_profile(profile);
  std::string bad;
  auto expect = [&](const std::string& label, const fs::path& got) {
    if (readme_path.at(label) != got.lexically_normal())
      bad += label + ": README " + readme_path.at(label).string() + ", server " + got.string() + "; ";
  };
  expect("configuration file", config_file_path(profile, std::nullopt));
  auto db = merge_histories_into_db_path(profile);
  if (!db) return "no database path: " + db.error();
  expect("database", *db);
  auto logs = create_log_dir(profile, kServerModule);
  if (!logs) return "no log folder";
  expect("logs", *logs);
  auto roaming = tm_platform::roaming_data_dir();
  if (!roaming) return "no roaming folder";
  expect("misplaced folder of an older release", *roaming / profile_root_name(profile) / kServerModule);
  // The identifier is written where the README says.
  std::string id = get_device_id();
  std::error_code ec;
  if (!fs::is_regular_file(readme_path.at("device identifier"), ec) ||
      test::read_text(readme_path.at("device identifier")) != id)
    bad += "device identifier not at " + readme_path.at("device identifier").string() + "; ";
  return bad;
}

TEST(Readme, FolderTableMatchesTheServer) {
  auto rows = readme::folder_rows(readme::read_readme());
  std::set<std::string> seen;
  for (const auto& r : rows) {
    std::string label = label_of(r);
    EXPECT_FALSE(label.empty()) << "README folder row that no test checks: " << r.what;
    EXPECT_TRUE(seen.insert(label).second) << "twice: " << r.what;
  }
  EXPECT_EQ(seen, kRows);
  if (seen != kRows) return;

  for (std::string profile : {"default", "testing", "work"}) {
    for (bool xdg : {true, false}) {
      test::TempHome t;
      auto r = test::run_child([&] { return check_rows(rows, profile, xdg, t); });
      EXPECT_EQ(r.exit_code, 0) << profile << " xdg=" << xdg << ": " << r.err;
      EXPECT_EQ(r.report, "") << profile << " xdg=" << xdg;
    }
  }
}

}  // namespace
}  // namespace tm_env
