/*
 * Decides, from files laid out in a temporary home, whether the "testing" profile still goes by
 * the older file names. A table of layouts is put to two functions that must agree: one finds the
 * data folders itself, the other is handed them. Two shorter tests then hold the disk fixed to
 * vary the profile name, and vary a single file name to pin down the patterns.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>

#include "env_fixture.hpp"
#include "tm_env/legacy_testing.hpp"

namespace tm_env {
namespace {

namespace fs = std::filesystem;

// The third path given to setup lies outside both data folders, so a match there can only be
// reached through a recovery record that points to it.
struct Layout {
  std::string what;
  std::function<void(const fs::path& local, const fs::path& roaming, const fs::path& elsewhere)> setup;
  bool legacy;
};

// The JSON is put together without escaping, so a path with a quote or backslash would make the
// record unreadable. The roaming fields lead nowhere, which leaves local_backup as the one place
// where a match can come from.
std::string record(const std::string& chosen, const std::string& local_backup) {
  return "{\n  \"chosen_database\": \"" + chosen + "\",\n  \"local_backup\": \"" + local_backup +
         "\",\n  \"roaming_backup\": \"/none\",\n  \"roaming_original\": null\n}";
}

TEST(LegacyTesting, DecidesFromTheDisk) {
  using P = const fs::path&;
  const Layout cases[] = {
      {"nothing on disk", [](P, P, P) {}, false},
      {"testing database in the root", [](P l, P, P) { test::write_text(l / "timora/sqlite-testing.db", ""); },
       true},
      {"capital letters", [](P l, P, P) { test::write_text(l / "timora/SQLITE-TESTING.DB", ""); }, true},
      {"current layout under roaming wins",
       [](P l, P r, P) {
         // This file alone gives true, as the second row shows, so false here comes from the
         // roaming timora-testing folder taking precedence.
         test::write_text(l / "timora/sqlite-testing.db", "");
         fs::create_directories(r / "timora-testing");
       },
       false},
      {"timora-testing as a file does not count",
       [](P l, P, P) {
         // Differs from the row above in that timora-testing is a plain file, which must not end
         // the search for older names.
         test::write_text(l / "timora/sqlite-testing.db", "");
         test::write_text(l / "timora-testing", "");
       },
       true},
      {"a folder with a testing name never matches",
       [](P l, P, P) { fs::create_directories(l / "timora/config-testing"); }, false},
      {"testing files in a module folder",
       [](P l, P, P) { test::write_text(l / "timora/tm-server-next/sqlite-testing.db", ""); }, true},
      {"testing files under roaming's root",
       [](P, P r, P) { test::write_text(r / "timora/tm-server-next/config-testing.toml", ""); }, true},
      {"two levels down is not looked at",
       [](P l, P, P) { test::write_text(l / "timora/Logs/tm-server-next/x_testing_.log", ""); }, false},
      {"the testing log-file template matches no pattern",
       [](P l, P, P) { test::write_text(l / "timora/tm-server-next-testing_2025-03-01T09-05-07+0100.log", ""); },
       false},
      {"a name holding _testing_",
       [](P l, P, P) { test::write_text(l / "timora/aw_testing_x.log", ""); }, true},
      {"local backup named by a record of the module folder",
       [](P l, P, P e) {
         // The module folder stays empty, so true can only come from following the record to the
         // backup. The record writes the folder with a trailing slash, which must still count as
         // the same folder.
         fs::create_directories(l / "timora/tm-server-next");
         test::write_text(e / "backup/sqlite-testing.db", "");
         test::write_text(l / "timora/tm-server-next.recovery-pending-local-wins",
                          record((l / "timora/tm-server-next/").string(), (e / "backup").string()));
       },
       true},
      {"a record for another folder is ignored",
       [](P l, P, P e) {
         // Only chosen_database differs from the row above; the backup itself would match.
         fs::create_directories(l / "timora/tm-server-next");
         test::write_text(e / "backup/sqlite-testing.db", "");
         test::write_text(l / "timora/tm-server-next.recovery-pending-local-wins",
                          record((l / "timora/other").string(), (e / "backup").string()));
       },
       false},
      {"a temporary record is ignored",
       [](P l, P, P e) {
         // The content is valid and names the right folder, so the .tmp- part of the file name
         // alone rules the record out.
         fs::create_directories(l / "timora/tm-server-next");
         test::write_text(e / "backup/sqlite-testing.db", "");
         test::write_text(l / "timora/tm-server-next.recovery-pending-.tmp-1234",
                          record((l / "timora/tm-server-next").string(), (e / "backup").string()));
       },
       false},
      {"an unreadable record is skipped, a later one counts",
       [](P l, P, P e) {
         // The first record is not JSON and the second is good: a parse failure may cost that one
         // record, not the whole answer.
         fs::create_directories(l / "timora/tm-server-next");
         test::write_text(e / "backup/sqlite-testing.db", "");
         test::write_text(l / "timora/tm-server-next.recovery-pending-a", "not json");
         test::write_text(l / "timora/tm-server-next.recovery-pending-b",
                          record((l / "timora/tm-server-next").string(), (e / "backup").string()));
       },
       true},
  };
  for (const auto& c : cases) {
    // A fresh home for each row keeps the files of one layout from deciding the next.
    test::TempHome t;
    c.setup(t.local(), t.roaming(), t.root() / "elsewhere");
    EXPECT_EQ(uses_legacy_testing_names("testing"), c.legacy) << c.what;
    EXPECT_EQ(uses_legacy_testing_names_in("testing", {t.local(), t.roaming()}), c.legacy) << c.what;
  }
}

TEST(LegacyTesting, OnlyTheExactTestingProfile) {
  test::TempHome t;
  // The disk says yes throughout, so each false below is due to the profile name: the comparison
  // is case-sensitive, takes no prefix and rejects the empty name.
  test::write_text(t.local() / "timora/sqlite-testing.db", "");
  for (const char* p : {"default", "Testing", "testing2", "work", ""}) {
    EXPECT_FALSE(uses_legacy_testing_names(p)) << p;
  }
  EXPECT_TRUE(uses_legacy_testing_names("testing"));
}

TEST(LegacyTesting, HasLegacyTestingFilesPatterns) {
  struct Case {
    std::string name;
    bool match;
  };
  // "testing.db" fails because nothing with a dash precedes "testing". "x-testing_2025.log" fails
  // because it holds "-testing_" rather than "_testing_" and .log is not one of the endings that
  // count after "-testing".
  const Case cases[] = {
      {"peewee-sqlite-testing.v2.db", true}, {"sqlite-testing.db", true}, {"settings-testing.json", true},
      {"config-testing.toml", true},         {"x-testing.db", true},      {"x-testing.toml", true},
      {"x-testing.json", true},              {"a_testing_b", true},       {"sqlite.db", false},
      {"testing.db", false},                 {"config.toml", false},      {"x-testing_2025.log", false},
  };
  for (const auto& c : cases) {
    test::TempHome t;
    // The files are empty: the name decides, not the content.
    test::write_text(t.root() / "f" / c.name, "");
    EXPECT_EQ(has_legacy_testing_files(t.root() / "f"), c.match) << c.name;
  }
  test::TempHome t;
  // A folder that does not exist is a plain no, not an error.
  EXPECT_FALSE(has_legacy_testing_files(t.root() / "missing"));
  test::write_text(t.root() / "real/sqlite-testing.db", "");
  fs::create_directories(t.root() / "l");
  // The link has a matching name and points to an existing file that matches, so being a link is
  // the only reason left for false.
  fs::create_symlink(t.root() / "real/sqlite-testing.db", t.root() / "l/sqlite-testing.db");
  EXPECT_FALSE(has_legacy_testing_files(t.root() / "l"));  // links never match
}

}  // namespace
}  // namespace tm_env
