/*
 * Checks how a profile name becomes a database path and how the recovery mark inside that database
 * is read. Each test builds a TempHome, so paths resolve below fresh temporary folders. Resolving
 * a path makes the module folder but no database, and looking up the mark must not make one
 * either.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "env_fixture.hpp"
#include "tm_datastore/sqlite.hpp"
#include "tm_env/dirs.hpp"

namespace tm_env {
namespace {

namespace fs = std::filesystem;

TEST(DbPath, ModuleFolderDatabase) {
  test::TempHome t;
  EXPECT_EQ(merge_histories_into_db_path("default").value(), t.local() / "timora/tm-server-next/sqlite.db");
  EXPECT_EQ(merge_histories_into_db_path("work").value(), t.local() / "timora-work/tm-server-next/sqlite.db");
  EXPECT_EQ(merge_histories_into_db_path("testing").value(), t.local() / "timora-testing/tm-server-next/sqlite.db");
  EXPECT_FALSE(fs::exists(t.local() / "timora/tm-server-next/sqlite.db"));  // only the folder is made
  EXPECT_TRUE(fs::is_directory(t.local() / "timora/tm-server-next"));
  {
    // A sqlite-testing.db directly in the timora folder selects the older layout: the testing
    // profile then shares timora and carries its name in the file name instead. The inner TempHome
    // overrides the variables until the block ends.
    test::TempHome legacy;
    test::write_text(legacy.local() / "timora/sqlite-testing.db", "");
    EXPECT_EQ(merge_histories_into_db_path("testing").value(), legacy.local() / "timora/tm-server-next/sqlite-testing.db");
  }
  test::EnvVar h("HOME", std::nullopt), d("XDG_DATA_HOME", std::nullopt);
  EXPECT_FALSE(merge_histories_into_db_path("default").has_value());
}

TEST(DbPath, LegacyRecoveryPending) {
  struct Case {
    std::string setup;  // SQL run on a new default database; "" leaves no database
    bool pending;
  };
  // Just the exact text 'pending' counts, so 'Pending' fails by case. The last table declares
  // value without a type; a TEXT column would turn 7 into text.
  const Case cases[] = {
      {"", false},
      {"CREATE TABLE other(x)", false},
      {"CREATE TABLE key_value(key TEXT PRIMARY KEY, value TEXT, last_modified INTEGER);", false},
      {"CREATE TABLE key_value(key TEXT PRIMARY KEY, value TEXT, last_modified INTEGER);"
       "INSERT INTO key_value VALUES ('windows_python_recovery', 'pending', 0);",
       true},
      {"CREATE TABLE key_value(key TEXT PRIMARY KEY, value TEXT, last_modified INTEGER);"
       "INSERT INTO key_value VALUES ('windows_python_recovery', 'Pending', 0);",
       false},
      {"CREATE TABLE key_value(key TEXT PRIMARY KEY, value TEXT, last_modified INTEGER);"
       "INSERT INTO key_value VALUES ('windows_python_recovery', 'done', 0);",
       false},
      {"CREATE TABLE key_value(key TEXT PRIMARY KEY, value, last_modified INTEGER);"
       "INSERT INTO key_value VALUES ('windows_python_recovery', 7, 0);",
       false},
  };
  for (const auto& c : cases) {
    test::TempHome t;
    fs::path db = t.local() / "timora/tm-server-next/sqlite.db";
    if (!c.setup.empty()) {
      fs::create_directories(db.parent_path());
      // The connection lives in this block, so it is gone before the lookup runs.
      auto conn = tm_datastore::Connection::open(db.string(), tm_datastore::kOpenReadWrite | tm_datastore::kOpenCreate);
      ASSERT_TRUE(conn);
      ASSERT_TRUE((*conn)->execute_batch(c.setup)) << c.setup;
    }
    EXPECT_EQ(legacy_recovery_pending(), c.pending) << c.setup;
    EXPECT_EQ(fs::exists(db), !c.setup.empty()) << "the database must never be created";
  }
}

}  // namespace
}  // namespace tm_env
