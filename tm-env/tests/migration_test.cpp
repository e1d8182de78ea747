// Sibling names, stamps, the migration lock, the verified folder copy and
// the migration of a misplaced folder, on temporary folders.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>

#include "env_fixture.hpp"
#include "history_fixture.hpp"
#include "tm_platform/fault_injection.hpp"
#include "tm_platform/file_copy.hpp"
#include "tm_platform/log.hpp"
#include "tm_env/migration.hpp"
#include "tm_env/recovery_sources.hpp"

namespace tm_env {
namespace {

namespace fs = std::filesystem;
using tm_platform::log::ScopedCapture;

// A stamp is date, time and a random UUID of version 4; the fixed 4 and the [89ab] digit are its
// version and variant marks. The UUID is what keeps two stamps of the same second apart.
TEST(MigrationNames, StampAndUniqueSibling) {
  std::string stamp = migration_stamp();
  EXPECT_TRUE(std::regex_match(stamp, std::regex(R"(\d{8}-\d{6}-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12})")))
      << stamp;
  EXPECT_NE(migration_stamp(), migration_stamp());

  test::TempHome t;
  fs::path target = t.root() / "m" / "tm-server-next";
  EXPECT_EQ(unique_sibling(target, ".pre-migration-", "S"), t.root() / "m" / "tm-server-next.pre-migration-S");
  // A taken name is numbered from 2. A file holds the plain name and a folder holds -2, so the
  // answer is -3: any kind of entry counts as taken.
  test::write_text(t.root() / "m" / "tm-server-next.pre-migration-S", "");
  fs::create_directories(t.root() / "m" / "tm-server-next.pre-migration-S-2");
  EXPECT_EQ(unique_sibling(target, ".pre-migration-", "S"), t.root() / "m" / "tm-server-next.pre-migration-S-3");
  // A trailing separator names the same folder.
  EXPECT_EQ(unique_sibling(t.root() / "m" / "tm-server-next/", ".pre-migration-", "S"),
            t.root() / "m" / "tm-server-next.pre-migration-S-3");
  // The link points nowhere, so fs::exists, which follows links, would call the name free. The
  // check must look at the link itself.
  fs::create_symlink(t.root() / "nowhere", t.root() / "m" / "tm-server-next.x-T");
  EXPECT_EQ(unique_sibling(target, ".x-", "T"), t.root() / "m" / "tm-server-next.x-T-2");
}

TEST(MigrationLock, SecondHolderWaitsAndSaysSo) {
  test::TempHome t;
  fs::path folder = t.local() / "timora" / "tm-server-next";
  ScopedCapture cap(tm_platform::log::Level::Info);
  auto first = acquire_migration_lock(folder);
  ASSERT_TRUE(first.has_value()) << first.error();
  // The lock file lies beside the folder, not in it, so the folder can be missing or be renamed
  // while the lock is held.
  EXPECT_TRUE(fs::is_regular_file(t.local() / "timora" / "tm-server-next.migration-lock"));
  EXPECT_FALSE(fs::exists(folder));  // only the parent is made
  std::atomic<bool> got{false};
  // The rival is a thread of the same process, so a lock that belongs to the process as a whole
  // would let it through and fail the test.
  std::thread other([&] {
    auto second = acquire_migration_lock(folder);
    EXPECT_TRUE(second.has_value());
    got = true;
  });
  // Polls for up to 10 seconds (2000 times 5 ms) and goes on as soon as the message appears, so
  // that the next check looks at a thread known to be waiting.
  for (int i = 0; i < 2000 && cap.sink().count("Waiting for another process") == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_FALSE(got.load());
  // Exactly one message, however long the wait lasts.
  EXPECT_EQ(cap.sink().count("Waiting for another process to finish migrating " + folder.string(), "tm_server::dirs"), 1u);
  { auto released = std::move(*first); }
  // The lock was moved into the block above and released at its end; while first still held it,
  // this join would never return.
  other.join();
  EXPECT_TRUE(got.load());
}

class CopyDirVerified : public ::testing::Test {
 protected:
  void SetUp() override {
    src = t.root() / "src";
    test::write_text(src / "a.txt", "alpha");
    // At 150,000 bytes, a copy or comparison that handled just one 64 KiB block would miss the
    // tail.
    test::write_text(src / "sub" / "deeper" / "b.bin", std::string(150'000, 'b'));
    // An empty folder has no file to bring it along, so the copy must create it for its own sake.
    fs::create_directories(src / "empty");
  }
  test::TempHome t;
  fs::path src;
};

TEST_F(CopyDirVerified, CopiesTheWholeTree) {
  auto r = copy_dir_verified(src, t.root() / "dst", platform_copy_file());
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(test::read_text(t.root() / "dst" / "a.txt"), "alpha");
  EXPECT_EQ(test::read_text(t.root() / "dst" / "sub" / "deeper" / "b.bin"), std::string(150'000, 'b'));
  EXPECT_TRUE(fs::is_directory(t.root() / "dst" / "empty"));
  // The destination must be new.
  auto again = copy_dir_verified(src, t.root() / "dst", platform_copy_file());
  // An existing destination is an error, so a copy is never merged into older content.
  EXPECT_FALSE(again.has_value());
}

TEST_F(CopyDirVerified, RefusesLinksAndUnfaithfulCopies) {
  struct Case {
    const char* what;
    std::function<void()> setup;
    CopyFile copy;
    std::string message;
  };
  // Makes a true copy, then flips one bit in the middle: "alpha" has 5 bytes, so index 2 changes
  // and gives "alqha". Length and returned count stay right, so only comparing the content can
  // find it.
  CopyFile flips_a_byte = [](const fs::path& from, const fs::path& to) -> std::expected<std::uint64_t, std::error_code> {
    auto n = tm_platform::copy_file_new(from, to);
    if (n && *n > 0) {
      std::string bytes = test::read_text(to);
      bytes[bytes.size() / 2] ^= 1;
      test::write_text(to, bytes);
    }
    return n;
  };
  CopyFile fails = [](const fs::path&, const fs::path&) -> std::expected<std::uint64_t, std::error_code> {
    return std::unexpected(std::make_error_code(std::errc::no_space_on_device));
  };
  const Case cases[] = {
      {"file link", [&] { fs::create_symlink(src / "a.txt", src / "sub" / "link"); }, platform_copy_file(),
       (src / "sub" / "link").string() + " is not a regular file or dir"},
      {"folder link", [&] { fs::create_directory_symlink(src / "empty", src / "dirlink"); }, platform_copy_file(),
       (src / "dirlink").string() + " is not a regular file or dir"},
      {"changed copy", [] {}, flips_a_byte, "changed or was not copied faithfully"},
      {"copy error", [] {}, fails, "No space left on device"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Needed because SetUp only adds files: the link of the first row would otherwise make the
    // later rows fail for the wrong reason.
    fs::remove_all(src);
    SetUp();
    c.setup();
    // The number gives each row its own destination, since an existing one is refused.
    auto r = copy_dir_verified(src, t.root() / ("dst" + std::to_string(++n)), c.copy);
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().find(c.message), std::string::npos) << r.error();
  }
}

// A misplaced folder with a database and the target in one of its states.
class MigrateModuleDir : public ::testing::Test {
 protected:
  void SetUp() override {
    target = t.local() / "timora" / "tm-server-next";
    misplaced = t.roaming() / "timora" / "tm-server-next";
    // Three events and the "roaming" config text act as fingerprints that tell later which side a
    // file came from.
    test::make_history_db(misplaced / "sqlite.db", {1, 2, 3});
    test::write_text(misplaced / "config.toml", "# roaming config\n");
  }
  // Back to just the misplaced folder of SetUp.
  void TearDownFolders() {
    // Both sides are cleared because a finished migration leaves a record and renamed folders
    // behind, which would upset the counts of the next row.
    fs::remove_all(t.local());
    fs::remove_all(t.roaming());
    fs::create_directories(t.local());
    fs::create_directories(t.roaming());
    SetUp();
  }
  std::vector<std::string> local_names(const std::string& needle) { return test::names_with(t.local() / "timora", needle); }
  test::TempHome t;
  fs::path target, misplaced;
};

TEST_F(MigrateModuleDir, TargetStatesBeforeTheSwap) {
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> make_target;
    bool moved_aside;
  };
  // Only a target that holds something is moved aside. It goes as a whole: the local config.toml
  // ends up in the set-aside folder and is not merged with the roaming one.
  const Case cases[] = {
      {"missing", [](const fs::path&) {}, false},
      {"empty folder", [](const fs::path& p) { fs::create_directories(p); }, false},
      {"files without database", [](const fs::path& p) { test::write_text(p / "config.toml", "# local\n"); }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TearDownFolders();
    c.make_target(target);
    ScopedCapture cap(tm_platform::log::Level::Info);
    auto r = migrate_module_dir(target, misplaced, platform_copy_file());
    ASSERT_TRUE(r.has_value()) << r.error();

    EXPECT_EQ(test::query_int(target / "sqlite.db", "SELECT count(*) FROM events"), 3);
    EXPECT_EQ(test::read_text(target / "config.toml"), "# roaming config\n");
    EXPECT_TRUE(fs::is_regular_file(target / ".windows-recovery-selected"));
    EXPECT_FALSE(fs::exists(misplaced));
    auto migrated = test::names_with(t.roaming() / "timora", "tm-server-next.migrated-");
    ASSERT_EQ(migrated.size(), 1u);
    // The original is renamed, not deleted, and its database can still be read under the new name.
    EXPECT_EQ(test::query_int(t.roaming() / "timora" / migrated[0] / "sqlite.db", "SELECT count(*) FROM events"), 3);
    // The staging folder must be gone once the copy has taken the target's place.
    EXPECT_TRUE(local_names(".migrating-").empty());

    auto aside = local_names(".pre-migration-");
    EXPECT_EQ(aside.size(), c.moved_aside ? 1u : 0u);
    EXPECT_EQ(cap.sink().count("Moved existing " + target.string() + " aside to "), c.moved_aside ? 1u : 0u);
    if (c.moved_aside) {
      EXPECT_EQ(test::read_text(t.local() / "timora" / aside[0] / "config.toml"), "# local\n");
    }
    // Both names of the record share the stamp of the moved-aside folder.
    std::string stamp = migrated[0].substr(std::string("tm-server-next.migrated-").size());
    auto records = local_names(".recovery-pending-");
    ASSERT_EQ(records.size(), 1u);
    auto rec = read_recovery_sources(test::read_text(t.local() / "timora" / records[0]));
    ASSERT_TRUE(rec.has_value());
    EXPECT_EQ(rec->chosen_database, target);
    // Checked in every row, so the record names this backup path even when the target was missing
    // or empty and no such folder exists. Readers of the record must allow for that.
    EXPECT_EQ(rec->local_backup, t.local() / "timora" / ("tm-server-next.pre-migration-" + stamp));
    EXPECT_EQ(rec->roaming_backup, t.roaming() / "timora" / migrated[0]);
    // Holds the path from before the rename, where nothing is left by now.
    EXPECT_EQ(rec->roaming_original, misplaced);
    EXPECT_EQ(cap.sink().count("Migrated " + misplaced.string() + " (written by Timora v0.14.0) to " + target.string() +
                               "; the original is kept at "),
              1u);
  }
}

// The last step, renaming the original out of the way, fails: the migration
// stands, the original stays where it was and the failure is reported.
TEST_F(MigrateModuleDir, OriginalThatCannotBeRenamedStaysInPlace) {
  ScopedCapture cap(tm_platform::log::Level::Info);
  {
    // The record and the staged copy are moved first; the third rename is the original's.
    tm_platform::faults::ScopedFault fault(tm_platform::faults::Op::Rename, EACCES, 2);
    auto r = migrate_module_dir(target, misplaced, platform_copy_file());
    // Still a success, because the data is already in place when this rename fails.
    ASSERT_TRUE(r.has_value()) << r.error();
  }
  EXPECT_EQ(test::query_int(target / "sqlite.db", "SELECT count(*) FROM events"), 3);
  // Both folders now hold the full database, so the log has to say which one is no longer used.
  EXPECT_EQ(test::query_int(misplaced / "sqlite.db", "SELECT count(*) FROM events"), 3);
  EXPECT_TRUE(test::names_with(t.roaming() / "timora", "tm-server-next.migrated-").empty());
  EXPECT_EQ(cap.sink().count("Migrated " + misplaced.string() + " (written by Timora v0.14.0) to " + target.string() +
                             ", but could not rename the original to "),
            1u);
  EXPECT_EQ(cap.sink().count("Permission denied (os error 13). It is no longer used."), 1u);
}

TEST_F(MigrateModuleDir, FailuresChangeNothing) {
  struct Case {
    const char* what;
    std::function<void()> setup;
    std::string message;
  };
  const Case cases[] = {
      {"damaged database",
       [&] {
         std::string bytes = test::read_text(misplaced / "sqlite.db");
         // The first 4096 bytes, with the SQLite header, stay intact, so the file still looks like
         // a database and the damage is left for quick_check to find.
         for (std::size_t i = 4096; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 13);
         test::write_text(misplaced / "sqlite.db", bytes);
       },
       "quick_check"},
      {"link inside", [&] { fs::create_symlink("/etc/passwd", misplaced / "passwd"); }, "is not a regular file or dir"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TearDownFolders();
    // A target with files but no database is the kind that gets moved aside, so finding the note
    // in place afterwards shows that a failed migration left the target alone.
    test::write_text(target / "notes.txt", "mine");
    c.setup();
    // Read after the setup, so for the damaged database it is the damaged bytes that must survive
    // unchanged.
    std::string before = test::read_text(misplaced / "sqlite.db");
    auto r = migrate_module_dir(target, misplaced, platform_copy_file());
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().find(c.message), std::string::npos) << r.error();
    EXPECT_EQ(test::read_text(target / "notes.txt"), "mine");
    // The marker would declare the target migrated, so it may not appear after a failure.
    EXPECT_FALSE(fs::exists(target / ".windows-recovery-selected"));
    EXPECT_EQ(test::read_text(misplaced / "sqlite.db"), before);
    // No staged copy, record or set-aside folder may remain, so a later attempt starts from the
    // same state as this one.
    EXPECT_TRUE(local_names(".migrating-").empty());
    EXPECT_TRUE(local_names(".recovery-pending-").empty());
    EXPECT_TRUE(local_names(".pre-migration-").empty());
  }
}

}  // namespace
}  // namespace tm_env
