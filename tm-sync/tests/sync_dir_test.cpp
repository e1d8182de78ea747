/*
 * Runs get_sync_dir() over a table of TM_SYNC_DIR and HOME values and compares the folder, or the
 * word "error", with the expected text.
 */
#include <gtest/gtest.h>

#include "sync_dir.hpp"
#include "tm_testsupport/env_var.hpp"

namespace tm_sync {
namespace {

using tm_testsupport::EnvVar;

TEST(SyncDir, FromTheVariableElseTheHomeFolder) {
  struct Case {
    std::optional<std::string> sync_dir, home;
    std::string want;  // "error" for the failure
  };
  const Case cases[] = {
      {"/data/sync", "/home/u", "/data/sync"},
      {"relative/sync", "/home/u", "relative/sync"},  // used unchanged
      {"", "/home/u", ""},
      {std::nullopt, "/home/u", "/home/u/TimoraSync"},
      {"bad\xff", "/home/u", "/home/u/TimoraSync"},  // not UTF-8: as if unset
      {std::nullopt, std::nullopt, "error"},
  };
  for (const auto& c : cases) {
    // Both guards end with each iteration, so a case never sees the values of the one before.
    EnvVar dir("TM_SYNC_DIR", c.sync_dir), home("HOME", c.home);
    auto got = get_sync_dir();
    EXPECT_EQ(got ? got->string() : got.error() == "Unable to read home_dir" ? "error" : got.error(), c.want);
  }
}

}  // namespace
}  // namespace tm_sync
