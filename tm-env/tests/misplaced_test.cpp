// History ranks, the choice between a module folder and its roaming twin,
// the local-wins record and the recovery record writer.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include "env_fixture.hpp"
#include "history_fixture.hpp"
#include "tm_platform/dir_ops.hpp"
#include "tm_platform/log.hpp"
#include "tm_env/misplaced.hpp"
#include "tm_env/recovery_sources.hpp"

namespace tm_env {
namespace {

namespace fs = std::filesystem;
using tm_platform::log::ScopedCapture;

// The event count decides between ranks with the same start, or with none on both sides. So {10,
// 9} stays below {20, 1} although it counts nine events against one.
TEST(HistoryRank, OrderAndText) {
  HistoryRank none0{std::nullopt, 0}, none5{std::nullopt, 5}, early9{10, 9}, late1{20, 1}, late2{20, 2};
  EXPECT_LT(none0, none5);
  EXPECT_LT(none5, early9);  // no start is below every start
  EXPECT_LT(early9, late1);  // the newest start decides first
  EXPECT_LT(late1, late2);
  EXPECT_EQ(rank_text(none0), "(None, 0)");
  EXPECT_EQ(rank_text(late2), "(Some(20), 2)");
}

// A refusal comes back as an error, apart from the rank of a readable but empty history, so
// callers can tell the two apart.
TEST(InspectHistoryDb, RanksAndRefusals) {
  test::TempHome t;
  fs::path f = t.root() / "f";
  test::make_history_db(f / "full.db", {5, 9, 7});
  test::make_history_db(f / "empty.db", {});
  auto full = inspect_history_db(f, "full.db");
  ASSERT_TRUE(full.has_value()) << full.error();
  // The fixture's numbers are seconds after 1704067200, and the rank holds nanoseconds. The newest
  // of 5, 9 and 7 is 9, giving 1704067209 s, with a count of 3. Since 9 is not the last one given,
  // the maximum must be taken, not the last row.
  EXPECT_EQ(*full, (HistoryRank{1'704'067'209'000'000'000, 3}));
  EXPECT_EQ(inspect_history_db(f, "empty.db"), (HistoryRank{std::nullopt, 0}));

  {
    auto c = tm_datastore::Connection::open((f / "noevents.db").string(), tm_datastore::kOpenReadWrite | tm_datastore::kOpenCreate);
    ASSERT_TRUE((*c)->execute_batch("CREATE TABLE other(x)").has_value());
    auto v = tm_datastore::Connection::open((f / "view.db").string(), tm_datastore::kOpenReadWrite | tm_datastore::kOpenCreate);
    // The view has the right name and a starttime column and is still refused: events must be a
    // real table.
    ASSERT_TRUE((*v)->execute_batch("CREATE TABLE e(starttime); CREATE VIEW events AS SELECT * FROM e").has_value());
  }
  test::write_text(f / "text.db", "not a database at all, just text that is long enough");
  for (const char* name : {"noevents.db", "view.db", "text.db", "missing.db"}) {
    auto r = inspect_history_db(f, name);
    EXPECT_FALSE(r.has_value()) << name;
  }
  // Inspecting must leave the folder as it was: a missing database is reported, not created as an
  // open with the create flag would do.
  EXPECT_FALSE(fs::exists(f / "missing.db"));
}

// The folder pair of the default profile, with helpers to fill either side.
class Choice : public ::testing::Test {
 protected:
  // This sets the two paths and creates nothing on disk, so each test fills the sides it needs.
  void SetUp() override {
    target = t.local() / "timora" / "tm-server-next";
    misplaced = t.roaming() / "timora" / "tm-server-next";
  }
  fs::path local_wins() const { return t.local() / "timora" / "tm-server-next.recovery-pending-local-wins"; }
  test::TempHome t;
  fs::path target, misplaced;
};

TEST_F(Choice, Table) {
  struct Case {
    const char* what;
    std::function<void(const fs::path& target, const fs::path& misplaced, const fs::path& record)> setup;
    ModuleDirChoice expected;
  };
  using P = const fs::path&;
  // With no sqlite.db on either side, the misplaced folder wins when it holds files and the target
  // holds none; a leftover such as x.migrated-1 does not count. A database on the misplaced side
  // alone wins even over target files, and other.db does not count as one. With two readable
  // databases the misplaced rank must be strictly higher: {5} against {1, 5} ties on start 5 and
  // has 1 event to 2, so Misplaced, while {6} against {1, 2, 5} stays Target because 6 is newer.
  const Case cases[] = {
      {"both empty", [](P, P, P) {}, ModuleDirChoice::Target},
      {"only misplaced has files", [](P, P m, P) { test::write_text(m / "config.toml", ""); }, ModuleDirChoice::Misplaced},
      {"both have files", [](P tg, P m, P) { test::write_text(tg / "a", ""); test::write_text(m / "b", ""); },
       ModuleDirChoice::Target},
      {"misplaced only has artefacts",
       [](P, P m, P) { fs::create_directories(m / "x.migrated-1"); }, ModuleDirChoice::Target},
      {"only misplaced has a database", [](P tg, P m, P) { test::write_text(tg / "a", ""); test::make_history_db(m / "sqlite.db", {1}); },
       ModuleDirChoice::Misplaced},
      {"target database under another name",
       [](P tg, P m, P) { test::make_history_db(tg / "other.db", {9}); test::make_history_db(m / "sqlite.db", {1}); },
       ModuleDirChoice::Misplaced},
      {"equal ranks keep the target",
       [](P tg, P m, P) { test::make_history_db(tg / "sqlite.db", {}); test::make_history_db(m / "sqlite.db", {}); },
       ModuleDirChoice::Target},
      {"empty target, misplaced with events",
       [](P tg, P m, P) { test::make_history_db(tg / "sqlite.db", {}); test::make_history_db(m / "sqlite.db", {1}); },
       ModuleDirChoice::Misplaced},
      {"same newest start, more misplaced events",
       [](P tg, P m, P) { test::make_history_db(tg / "sqlite.db", {5}); test::make_history_db(m / "sqlite.db", {1, 5}); },
       ModuleDirChoice::Misplaced},
      {"same newest start, equal counts",
       [](P tg, P m, P) { test::make_history_db(tg / "sqlite.db", {2, 5}); test::make_history_db(m / "sqlite.db", {1, 5}); },
       ModuleDirChoice::Target},
      {"newer target start wins over more events",
       [](P tg, P m, P) { test::make_history_db(tg / "sqlite.db", {6}); test::make_history_db(m / "sqlite.db", {1, 2, 5}); },
       ModuleDirChoice::Target},
      {"richer misplaced but a local-wins record",
       [](P tg, P m, P r) {
         test::make_history_db(tg / "sqlite.db", {}); test::make_history_db(m / "sqlite.db", {1});
         // The text {} has none of a recovery record's fields, so the file's presence is enough to
         // keep the target.
         test::write_text(r, "{}");
       },
       ModuleDirChoice::Target},
      {"richer misplaced but the selection marker",
       [](P tg, P m, P) {
         test::make_history_db(tg / "sqlite.db", {}); test::make_history_db(m / "sqlite.db", {1});
         test::write_text(tg / ".windows-recovery-selected", "");
       },
       ModuleDirChoice::Target},
      {"unreadable target database",
       [](P tg, P m, P) { test::write_text(tg / "sqlite.db", "garbage garbage garbage garbage"); test::make_history_db(m / "sqlite.db", {1}); },
       ModuleDirChoice::Target},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The local root also holds the local-wins record, so clearing both roots keeps a record,
    // marker or database of one row from deciding the next.
    fs::remove_all(t.local());
    fs::remove_all(t.roaming());
    fs::create_directories(target);
    fs::create_directories(misplaced);
    c.setup(target, misplaced, local_wins());
    EXPECT_EQ(choose_module_dir(target, misplaced, "sqlite.db"), c.expected);
  }
}

// A target database that cannot be read must not rank as empty, or the misplaced one with its
// single event would win and take its place.
TEST_F(Choice, UnreadableHistoryIsNotEmptyHistory) {
  test::write_text(target / "sqlite.db", "garbage garbage garbage garbage");
  test::make_history_db(misplaced / "sqlite.db", {1});
  ScopedCapture cap(tm_platform::log::Level::Info);
  auto r = resolve_misplaced_dir(target, misplaced, platform_copy_file(), "sqlite.db");
  EXPECT_EQ(r.folder, target);
  EXPECT_FALSE(r.migrated_with_database);
  EXPECT_EQ(cap.sink().count("Cannot compare sqlite.db in " + target.string() + " and " + misplaced.string() +
                             ": target=Err("),
            1u);
  EXPECT_EQ(cap.sink().count("keeping Local, not treating unreadable history as empty"), 1u);
  EXPECT_EQ(test::read_text(target / "sqlite.db"), "garbage garbage garbage garbage");
  // The decision is also written down, so a later run finds the record and keeps the target
  // whatever the ranks are then.
  EXPECT_TRUE(fs::is_regular_file(local_wins()));
}

// Two empty histories tie, so both runs keep the target. The first run writes the record; the
// second finds it and must leave it alone while still logging the twin.
TEST_F(Choice, LocalWinsIsRecordedOnceAndTheTwinReportedEveryTime) {
  test::make_history_db(target / "sqlite.db", {});
  test::make_history_db(misplaced / "sqlite.db", {});
  for (int run = 0; run < 2; ++run) {
    ScopedCapture cap(tm_platform::log::Level::Info);
    auto r = resolve_misplaced_dir(target, misplaced, platform_copy_file(), "sqlite.db");
    EXPECT_EQ(r.folder, target);
    EXPECT_EQ(cap.sink().count(misplaced.string() + " holds a database (data recorded while running v0.14.0), likely "
                                                    "from Timora v0.14.0"),
              1u);
    EXPECT_EQ(cap.sink().count("already has data of its own"), 1u);
    // By the second run the file holds the edited text, which is no recovery record, so the fields
    // are checked after the first run only.
    if (run == 1) break;
    auto rec = read_recovery_sources(test::read_text(local_wins()));
    ASSERT_TRUE(rec.has_value());
    // Nothing was moved, so the chosen database and the local backup name the same target folder,
    // and both roaming fields name the misplaced one.
    EXPECT_EQ(rec->chosen_database, target);
    EXPECT_EQ(rec->local_backup, target);
    EXPECT_EQ(rec->roaming_backup, misplaced);
    EXPECT_EQ(rec->roaming_original, misplaced);
    test::write_text(local_wins(), "{\"edited\": true}");  // never rewritten
  }
  EXPECT_EQ(test::read_text(local_wins()), "{\"edited\": true}");
  EXPECT_TRUE(test::names_with(t.local() / "timora", ".tmp-").empty());
}

// Migration brings the misplaced data to the target path, so callers get target back even though
// the choice is Misplaced. The former target is kept under a pre-migration name, not merged: the
// new database holds 3 events, and the one set aside keeps its 1.
TEST_F(Choice, RicherTwinIsMigrated) {
  test::make_history_db(target / "sqlite.db", {1});
  test::make_history_db(misplaced / "sqlite.db", {1, 2, 3});
  ScopedCapture cap(tm_platform::log::Level::Info);
  auto r = resolve_misplaced_dir(target, misplaced, platform_copy_file(), "sqlite.db");
  EXPECT_EQ(r.folder, target);
  EXPECT_TRUE(r.migrated_with_database);
  EXPECT_EQ(test::query_int(target / "sqlite.db", "SELECT count(*) FROM events"), 3);
  auto aside = test::names_with(t.local() / "timora", "tm-server-next.pre-migration-");
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(test::query_int(t.local() / "timora" / aside[0] / "sqlite.db", "SELECT count(*) FROM events"), 1);
  // Events at 1 and 3 give 1704067201 s and 1704067203 s in nanoseconds, so the misplaced start is
  // newer before the counts matter.
  EXPECT_EQ(cap.sink().count("choose_module_dir: sqlite.db: target rank=(Some(1704067201000000000), 1), misplaced "
                             "rank=(Some(1704067203000000000), 3), choice=Misplaced"),
            2u);  // first choice and the re-check under the lock
}

TEST_F(Choice, ConcurrentResolutionsMigrateOnce) {
  test::make_history_db(misplaced / "sqlite.db", {1, 2});
  test::write_text(misplaced / "big.bin", std::string(20'000'000, 'x'));  // keeps the first one busy
  ScopedCapture cap(tm_platform::log::Level::Info);
  // Each thread writes its own result, and the results are read after both joins, so they need no
  // lock.
  ResolvedDir a, b;
  std::thread ta([&] { a = resolve_misplaced_dir(target, misplaced, platform_copy_file(), "sqlite.db"); });
  std::thread tb([&] { b = resolve_misplaced_dir(target, misplaced, platform_copy_file(), "sqlite.db"); });
  ta.join();
  tb.join();
  EXPECT_EQ(a.folder, target);
  EXPECT_EQ(b.folder, target);
  EXPECT_NE(a.migrated_with_database, b.migrated_with_database);  // exactly one migrated
  // This needs the second thread to arrive while the first still copies big.bin; with little to
  // copy, the first could be done before the other reaches the lock.
  EXPECT_EQ(cap.sink().count("Waiting for another process to finish migrating"), 1u);
  EXPECT_EQ(cap.sink().count("already migrated by another process"), 1u);
  // One .migrated- name on the roaming side and one pending record on the local side show that the
  // second thread did not repeat the move.
  EXPECT_EQ(test::names_with(t.roaming() / "timora", ".migrated-").size(), 1u);
  EXPECT_EQ(test::names_with(t.local() / "timora", ".recovery-pending-").size(), 1u);
  EXPECT_EQ(test::query_int(target / "sqlite.db", "SELECT count(*) FROM events"), 2);
}

TEST(RecoveryRecordWriter, ExactTextAndRoundTrip) {
  RecoverySources rec{"C:\\a", "/l/b", "/r/\"c\"", std::nullopt};
  // The backslash in C:\a is doubled and the quotes in the roaming path are escaped. An empty
  // roaming_original becomes null, not a left-out key, and no newline follows the closing brace.
  EXPECT_EQ(*render_recovery_sources(rec),
            "{\n  \"chosen_database\": \"C:\\\\a\",\n  \"local_backup\": \"/l/b\",\n  \"roaming_backup\": "
            "\"/r/\\\"c\\\"\",\n  \"roaming_original\": null\n}");
  rec.roaming_original = "/r/o";
  EXPECT_TRUE(render_recovery_sources(rec)->ends_with("\"roaming_original\": \"/r/o\"\n}"));
  // The byte FF cannot occur in UTF-8, so the whole record is refused instead of storing an
  // altered path.
  RecoverySources bad{"/ok", std::string("/x\xff"), "/r", std::nullopt};
  EXPECT_EQ(render_recovery_sources(bad).error(), "path contains invalid UTF-8 characters");

  test::TempHome t;
  fs::path path = t.root() / "tm-server-next.recovery-pending-S";
  ASSERT_TRUE(write_recovery_sources(path, rec, tm_platform::rename_no_replace).has_value());
  auto back = read_recovery_sources(test::read_text(path));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->chosen_database, rec.chosen_database);
  EXPECT_EQ(back->roaming_original, rec.roaming_original);
  // No temporary file stays, and a no-replace rename keeps an existing record.
  EXPECT_EQ(test::names_with(t.root(), ".tmp-").size(), 0u);
  RecoverySources other{"/o", "/o", "/o", std::nullopt};
  auto second = write_recovery_sources(path, other, tm_platform::rename_no_replace);
  EXPECT_FALSE(second.has_value());
  EXPECT_EQ(read_recovery_sources(test::read_text(path))->chosen_database, "C:\\a");
  EXPECT_EQ(test::names_with(t.root(), ".tmp-").size(), 0u);
  // The temporary name replaces the text after the last dot.
  std::vector<fs::path> seen;
  // The spy notes the temporary name and then does the real rename, so the write still succeeds.
  auto spy = [&](const fs::path& from, const fs::path& to) {
    seen.push_back(from);
    return tm_platform::rename_no_replace(from, to);
  };
  ASSERT_TRUE(write_recovery_sources(t.root() / "tm-server-next.recovery-pending-T", rec, spy).has_value());
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_TRUE(seen[0].filename().string().starts_with("tm-server-next.tmp-")) << seen[0];
}

}  // namespace
}  // namespace tm_env
