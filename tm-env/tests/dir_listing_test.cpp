/*
 * Checks which folder entries count as data: migration leftovers are told by their names and
 * databases by a .db ending on a regular file, while a missing folder counts as having neither.
 * The last test fixes the order of the base folders, local before roaming.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "env_fixture.hpp"
#include "tm_env/dir_listing.hpp"

namespace tm_env {
namespace {

namespace fs = std::filesystem;

TEST(DirListing, MigrationArtifacts) {
  struct Case {
    std::string name;
    bool artifact;
  };
  // The marker word needs a dot before it and a dash after it, in lower case: "x.migrating" lacks
  // the dash and "xmigrating-1" the dot.
  const Case cases[] = {
      {"a.migrated-b", true},
      {"x.pre-migration-2024", true},
      {"tm-server-next.migrating-3f1c2a4e-0d7b-4c59-9a11-1b2c3d4e5f60", true},
      {"migrating", false},
      {"x.migrating", false},
      {"xmigrating-1", false},
      {"a.MIGRATED-b", false},
      {"sqlite.db", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_migration_artifact(c.name), c.artifact) << c.name;
}

TEST(DirListing, HasDatabase) {
  test::TempHome t;
  struct Case {
    std::string setup;  // one entry to create
    bool has_db;
  };
  // A symbolic link does not count even when its target is a regular file, and x.migrated-2.db is
  // ruled out as a migration leftover despite its ending.
  const Case cases[] = {
      {"file:sqlite.db", true}, {"file:backup.db", true},  {"file:.db", true},
      {"file:sqlite.DB", false}, {"file:x.db-wal", false}, {"dir:old.db", false},
      {"link:link.db", false},   {"file:x.migrated-2.db", false},
  };
  int n = 0;
  for (const auto& c : cases) {
    // A folder per case keeps an earlier database from deciding a later result.
    fs::path d = t.root() / ("case" + std::to_string(n++));
    fs::create_directories(d);
    std::string kind = c.setup.substr(0, c.setup.find(':'));
    std::string name = c.setup.substr(c.setup.find(':') + 1);
    if (kind == "file") test::write_text(d / name, "x");
    if (kind == "dir") fs::create_directory(d / name);
    if (kind == "link") {
      test::write_text(t.root() / "real.db", "x");
      fs::create_symlink(t.root() / "real.db", d / name);
    }
    EXPECT_EQ(dir_has_database(d), c.has_db) << c.setup;
  }
  EXPECT_FALSE(dir_has_database(t.root() / "missing"));
}

TEST(DirListing, HasEntriesIgnoresArtifacts) {
  test::TempHome t;
  fs::path d = t.root() / "m";
  fs::create_directories(d / "tm-server-next.migrated-20250101-000000");
  test::write_text(d / "x.pre-migration-1", "");
  EXPECT_FALSE(dir_has_entries(d));
  EXPECT_TRUE(list_dir_entries(d).value().empty());
  test::write_text(d / "notes.txt", "");
  EXPECT_TRUE(dir_has_entries(d));
  // A missing folder and an empty one look alike here; list_dir_entries tells them apart by
  // returning no value for the missing one.
  EXPECT_FALSE(dir_has_entries(t.root() / "missing"));
  EXPECT_FALSE(list_dir_entries(t.root() / "missing").has_value());
}

TEST(DirListing, BaseDirsInOrder) {
  test::TempHome t;
  auto both = base_dirs();
  ASSERT_EQ(both.size(), 2u);
  EXPECT_EQ(both[0], t.local());
  EXPECT_EQ(both[1], t.roaming());
  // HOME must go too, as it is the standard fallback for both XDG folders.
  test::EnvVar h("HOME", std::nullopt), d("XDG_DATA_HOME", std::nullopt), c("XDG_CONFIG_HOME", std::nullopt);
  EXPECT_TRUE(base_dirs().empty());
}

}  // namespace
}  // namespace tm_env
