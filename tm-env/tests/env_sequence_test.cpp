/*
 * Runs the start-up calls one after another in a single child under the testing profile, then
 * checks from the parent what they left on disk. The child returns at the first step that fails
 * with a text about it, so an empty report means that each step passed.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "env_fixture.hpp"
#include "tm_env/config.hpp"
#include "tm_env/device_id.hpp"
#include "tm_env/dirs.hpp"
#include "tm_env/logging.hpp"
#include "tm_env/profile.hpp"

namespace tm_env {
namespace {

namespace fs = std::filesystem;

// The calls in start-up order, as tm-server makes them.
TEST(EnvSequence, StartUpOrderUnderTesting) {
  test::TempHome t;
  fs::path root = t.local() / "timora-testing";
  auto r = test::run_child([&] {
    if (auto bad = validate_profile_name("testing")) return *bad;
    // get_device_id takes no profile argument and depends on this call having been made.
    set_profile("testing");
    if (auto ok = setup_logger(kServerModule, "testing", false); !ok) return ok.error();
    // No configuration file exists yet, so the values checked next come from the defaults for
    // testing.
    TMConfig config = create_config("testing", std::nullopt);
    if (config.port != 5666 || !config.testing) return std::string("testing defaults not applied");
    auto db = merge_histories_into_db_path("testing");
    if (!db || *db != root / "tm-server-next/sqlite.db") return std::string("db path");
    std::string id = get_device_id();
    return id.size() == 36 ? std::string() : "device id " + id;
  });
  // Stops here on failure, since iterating over a log folder that was never made would throw.
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.report, "");
  std::string log;
  // Each pass overwrites the text, so this relies on the folder holding a single log file.
  for (const auto& e : fs::directory_iterator(root / "Logs/tm-server-next")) log = test::read_text(e.path());
  // Debug lines of the configuration reach the file under the testing profile.
  fs::path cfg = root / "tm-server-next/config.toml";
  EXPECT_NE(log.find("[DEBUG][tm_server::config]: Writing default commented out config at " + cfg.string() + "\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("[DEBUG][tm_server::config]: Reading config at " + cfg.string() + "\n"), std::string::npos);
  EXPECT_TRUE(fs::exists(root / "tm-server-next/device_id"));
  EXPECT_FALSE(fs::exists(t.local() / "timora"));  // nothing spills into the default profile
}

}  // namespace
}  // namespace tm_env
