// A sync folder that does not exist (a share that is not mounted, a typo in
// --sync-dir): the commands that write make it with a warning naming it;
// `status` makes nothing. A real server and the real binary.
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "device.hpp"

namespace tm_sync {
namespace {

namespace fs = std::filesystem;
using test::contains;

TEST(MissingSyncDir, MadeWithAWarningThatNamesItOrNotAtAll) {
  struct Case {
    std::vector<std::string> args;
    bool made;
  };
  const Case cases[] = {
      {{"sync"}, true},
      {{"sync", "--mode", "pull"}, true},
      {{"sync", "--mode", "push"}, true},
      {{"list"}, true},
      {{"status"}, false},
  };
  test::Device d;
  tm_testsupport::TempDir parent("tm-sync-missing");
  int n = 0;
  for (const auto& c : cases) {
    const fs::path folder = parent.dir() / ("share-" + std::to_string(n++)) / "TimoraSync";
    SCOPED_TRACE(c.args[0] + (c.args.size() > 1 ? " " + c.args[2] : ""));
    auto r = d.sync(folder.string(), c.args);
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_EQ(fs::is_directory(folder), c.made);
    const std::string warning = "The sync folder " + folder.string() + " did not exist and was created";
    EXPECT_EQ(test::occurrences(r.out, warning), c.made ? 1u : 0u) << r.out;
    // The second run finds it there and says nothing.
    if (c.made) {
      auto again = d.sync(folder.string(), c.args);
      EXPECT_FALSE(contains(again.out, warning)) << again.out;
    }
  }
}

}  // namespace
}  // namespace tm_sync
