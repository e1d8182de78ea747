// Start-up scenarios of misplaced history: each "start" is a forked child
// (the folder decision is made once per process) that resolves the database
// path the way the server does, on real database files under temporary
// XDG folders.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <string>

#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include "env_fixture.hpp"
#include "history_fixture.hpp"
#include "tm_platform/log.hpp"
#include "tm_env/dirs.hpp"
#include "tm_env/profile.hpp"

namespace tm_env {
namespace {

namespace fs = std::filesystem;
using tm_platform::log::ScopedCapture;

// What one start saw: its log lines and the path, or the fatal stop.
struct Start {
  // The report holds the captured log lines, then a PATH= line and, for the default profile, a
  // PENDING= line. Both helpers search this report; the message of a fatal stop is in child.err
  // instead.
  test::ChildResult child;
  bool has(const std::string& needle) const { return child.report.find(needle) != std::string::npos; }
  std::size_t count(const std::string& needle) const {
    std::size_t n = 0;
    for (auto p = child.report.find(needle); p != std::string::npos; p = child.report.find(needle, p + 1)) ++n;
    return n;
  }
};

Start start(const std::string& profile) {
  Start s;
  s.child = test::run_child([&] {
    set_profile(profile);
    // Capturing has to begin before the path is resolved, as the migration and merge lines are
    // logged during that call. Debug lines are left out.
    ScopedCapture cap(tm_platform::log::Level::Info);
    auto p = merge_histories_into_db_path(profile);
    std::string out = test::captured_text(cap.sink());
    out += "PATH=" + (p ? p->string() : "error: " + p.error()) + "\n";
    // The query takes no profile and reads the default database, so it is asked for that profile
    // alone, and after the merge, which may set the mark.
    if (profile == "default") out += std::string("PENDING=") + (legacy_recovery_pending() ? "yes" : "no") + "\n";
    return out;
  });
  return s;
}

// Gives the tests names for the two places a history can be in: data() is the module folder in use
// below the local base, and twin() is its counterpart of the same name below the roaming base.
// Records and folders set aside lie next to data(), in root().
class HistoryRecovery : public ::testing::Test {
 protected:
  fs::path root(const std::string& r = "timora") const { return t.local() / r; }
  fs::path data(const std::string& r = "timora") const { return root(r) / "tm-server-next"; }
  fs::path twin(const std::string& r = "timora") const { return t.roaming() / r / "tm-server-next"; }
  // Gives -1 when the file cannot be opened, so a missing database is not mistaken for one without
  // events.
  long long events(const fs::path& db) const { return test::query_int(db, "SELECT count(*) FROM events"); }
  std::size_t backups(const std::string& r = "timora") const {
    return test::names_with(data(r), "sqlite.db.recovery-backup-").size();
  }
  test::TempHome t;
};

TEST_F(HistoryRecovery, RoamingTwinMigratesIntoAnEmptyLocalFolder) {
  struct Case {
    std::string profile, root;
    bool legacy_mark;
  };
  // Both profiles share one TempHome; their different root names keep them apart.
  for (const auto& c : {Case{"default", "timora", true}, Case{"work", "timora-work", false}}) {
    SCOPED_TRACE(c.profile);
    test::make_history_db(twin(c.root) / "sqlite.db", {1, 2, 3});
    // The local folder exists but is empty, so its mere presence must not keep the roaming history
    // from moving in.
    fs::create_directories(data(c.root));

    Start first = start(c.profile);
    ASSERT_EQ(first.child.exit_code, 0) << first.child.err;
    EXPECT_TRUE(first.has("INFO tm_server::dirs: Migrated " + twin(c.root).string() +
                          " (written by Timora v0.14.0) to " + data(c.root).string() + "; the original is kept at " +
                          twin(c.root).string() + ".migrated-"))
        << first.child.report;
    EXPECT_TRUE(first.has("PATH=" + (data(c.root) / "sqlite.db").string()));
    EXPECT_EQ(test::names_with(t.roaming() / c.root, "tm-server-next.migrated-").size(), 1u);
    EXPECT_EQ(test::names_with(root(c.root), "tm-server-next.recovery-pending-").size(), 1u);
    EXPECT_TRUE(fs::is_regular_file(data(c.root) / ".windows-recovery-selected"));
    EXPECT_FALSE(fs::exists(twin(c.root)));
    EXPECT_EQ(events(data(c.root) / "sqlite.db"), 3);
    // The renamed twin is merged (all duplicates); the empty local folder had no history.
    EXPECT_TRUE(first.has(": 0 buckets created, 0 events inserted, 3 duplicates skipped")) << first.child.report;
    // The mark belongs to the default profile; a migration under "work" must not leave one.
    EXPECT_EQ(test::query_str(data(c.root) / "sqlite.db",
                              "SELECT value FROM key_value WHERE key='windows_python_recovery'"),
              c.legacy_mark ? "pending" : "<none>");
    if (c.profile == "default") {
      EXPECT_TRUE(first.has("PENDING=yes"));
    }

    Start second = start(c.profile);
    ASSERT_EQ(second.child.exit_code, 0) << second.child.err;
    EXPECT_FALSE(second.has("Migrated "));
    // Zero duplicates, not three, shows that the finished merge was remembered and its source was
    // not gone through again.
    EXPECT_TRUE(second.has(": 0 buckets created, 0 events inserted, 0 duplicates skipped")) << second.child.report;
    EXPECT_EQ(backups(c.root), 1u);
    EXPECT_EQ(events(data(c.root) / "sqlite.db"), 3);
  }
}

TEST_F(HistoryRecovery, RicherHistoryWinsAndTheOtherIsMergedOnce) {
  struct Case {
    const char* what;
    std::vector<int> local, roaming;
    bool migrates;
    std::string first_merge;  // the line of the merge that brings new events
  };
  // In the first case the local side stays although it has 2 events against 3, so the event count
  // alone does not decide. Merging {1, 2, 3} into {1, 9} adds 2 and 3 and skips 1. In the second
  // case {1, 2, 3} moves in and the local event 0 is added. Both end with 4 events.
  const Case cases[] = {
      {"local richer", {1, 9}, {1, 2, 3}, false, "2 events inserted, 1 duplicates skipped"},
      {"roaming richer", {0}, {1, 2, 3}, true, "1 events inserted, 0 duplicates skipped"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The cases use the same profile and folders, so both bases are cleared, including records and
    // backups of the previous case.
    fs::remove_all(t.local());
    fs::remove_all(t.roaming());
    test::make_history_db(data() / "sqlite.db", c.local);
    test::make_history_db(twin() / "sqlite.db", c.roaming);

    Start first = start("default");
    ASSERT_EQ(first.child.exit_code, 0) << first.child.err;
    EXPECT_TRUE(first.has(c.first_merge)) << first.child.report;
    EXPECT_EQ(events(data() / "sqlite.db"), 4);
    // The name of the record tells which side was kept.
    bool local_wins = fs::exists(root() / "tm-server-next.recovery-pending-local-wins");
    EXPECT_EQ(local_wins, !c.migrates);
    if (!c.migrates) {
      EXPECT_TRUE(first.has("History recovery from " + (twin() / "sqlite.db").string() + ": 0 buckets created, 2 events"));
      EXPECT_TRUE(first.has("already has data of its own"));
      EXPECT_EQ(test::query_str(data() / "sqlite.db", "SELECT value FROM key_value WHERE key='windows_python_recovery'"),
                "<none>");
      EXPECT_EQ(events(twin() / "sqlite.db"), 3);  // the twin is only read
    }
    // The number of backups is not fixed, just that there is one at least; it is kept to show
    // below that the second start adds none.
    std::size_t made = backups();
    EXPECT_GE(made, 1u);

    Start second = start("default");
    ASSERT_EQ(second.child.exit_code, 0) << second.child.err;
    // These phrases belong to the merges of the first start; seeing one again would mean that a
    // history was brought in twice.
    EXPECT_FALSE(second.has("events inserted, 1 duplicates") || second.has("1 events inserted") ||
                 second.has("2 events inserted"))
        << second.child.report;
    EXPECT_TRUE(second.has("0 buckets created, 0 events inserted, 0 duplicates skipped"));
    EXPECT_EQ(backups(), made);
    EXPECT_EQ(events(data() / "sqlite.db"), 4);
  }
}

TEST_F(HistoryRecovery, SourceWithoutEventsTableIsRefusedAndNothingChanges) {
  test::make_history_db(data() / "sqlite.db", {1, 2});
  {
    fs::create_directories(twin());
    auto c = tm_datastore::Connection::open((twin() / "sqlite.db").string(), tm_datastore::kOpenReadWrite | tm_datastore::kOpenCreate);
    // The file is a valid SQLite database with a buckets table but no events table, so it has to
    // be refused for its tables and not for being unreadable.
    ASSERT_TRUE((*c)->execute_batch("CREATE TABLE buckets(id INTEGER PRIMARY KEY); CREATE TABLE notes(x)").has_value());
  }
  // Taken after the block has released its connection. Comparing bytes also catches changes that a
  // row count would not show.
  std::string twin_bytes = test::read_text(twin() / "sqlite.db");
  std::string local_bytes = test::read_text(data() / "sqlite.db");
  Start s = start("default");
  ASSERT_EQ(s.child.exit_code, 0) << s.child.err;
  // The count makes sure that the source is reported once and not again at a later step of the
  // same start.
  EXPECT_EQ(s.count("WARN tm_server::dirs: History recovery source " + (twin() / "sqlite.db").string() +
                    " is corrupt, encrypted or unsupported ("),
            1u)
      << s.child.report;
  EXPECT_TRUE(s.has("leaving it untouched for manual recovery"));
  EXPECT_FALSE(s.has("History recovery from "));
  EXPECT_EQ(test::read_text(twin() / "sqlite.db"), twin_bytes);
  EXPECT_EQ(test::read_text(data() / "sqlite.db"), local_bytes);
  EXPECT_EQ(backups(), 0u);
}

TEST_F(HistoryRecovery, MissingDatabaseIsRestoredFromTheLocalBackup) {
  fs::path aside = root() / "tm-server-next.pre-migration-S";
  test::make_history_db(aside / "sqlite.db", {4, 5});
  // The module folder is there without a database, which is the state that calls for a restore.
  fs::create_directories(data());
  // The record names folders, not database files. The slash after chosen_database must not keep it
  // from matching the module folder, and the roaming backup does not exist, so the local one is
  // the sole source.
  test::write_text(root() / "tm-server-next.recovery-pending-S2",
                   "{\"chosen_database\": \"" + data().string() + "/\", \"local_backup\": \"" + aside.string() +
                       "\", \"roaming_backup\": \"" + (twin().string() + ".migrated-S") + "\"}");
  Start s = start("work");  // no legacy mark outside the default profile
  ASSERT_EQ(s.child.exit_code, 0) << s.child.err;
  // Overwrites the result of the "work" start, of which just the exit code is checked.
  s = start("default");
  ASSERT_EQ(s.child.exit_code, 0) << s.child.err;
  EXPECT_EQ(events(data() / "sqlite.db"), 2);
  // No temporary name may remain once the restored database is in place.
  EXPECT_EQ(test::names_with(data(), ".recovering-").size(), 0u);
  // The key joins the record name and the side, so each source of each record is marked as
  // finished on its own.
  EXPECT_EQ(test::query_str(data() / "sqlite.db",
                            "SELECT value FROM key_value WHERE key='windows_recovery:tm-server-next.recovery-pending-S2:local'"),
            "done");
  // The restore has already brought in both events, so merging the same backup afterwards finds 2
  // duplicates and nothing new.
  EXPECT_TRUE(s.has("History recovery from " + (aside / "sqlite.db").string() + ": 0 buckets created, 0 events "
                    "inserted, 2 duplicates skipped"))
      << s.child.report;
  EXPECT_EQ(events(aside / "sqlite.db"), 2);
}

TEST_F(HistoryRecovery, RecordsNamingOtherFoldersAreRefused) {
  test::make_history_db(data() / "sqlite.db", {1});
  fs::path elsewhere = t.root() / "elsewhere";
  test::make_history_db(elsewhere / "sqlite.db", {7, 8});
  fs::create_directories(root() / "tm-server-next.pre-migration-A");  // so the dotted path resolves
  // The first source lies plainly outside the local root. The second begins inside it and climbs
  // out: three steps up from tm-server-next.pre-migration-A lead through timora and data to the
  // temporary root, then into elsewhere. Comparing the start of the raw path would accept it.
  test::write_text(root() / "tm-server-next.recovery-pending-X",
                   "{\"chosen_database\": \"" + data().string() + "\", \"local_backup\": \"" + elsewhere.string() +
                       "\", \"roaming_backup\": \"" + (root() / "tm-server-next.pre-migration-A/../../../elsewhere").string() +
                       "\", \"roaming_original\": null}");
  Start s = start("default");
  ASSERT_EQ(s.child.exit_code, 0) << s.child.err;
  // One refusal for each source. The start itself goes on, and the database keeps its single event
  // without gaining 7 and 8.
  EXPECT_EQ(s.count("ERROR tm_server::dirs: Refusing history recovery source "), 2u) << s.child.report;
  EXPECT_EQ(events(data() / "sqlite.db"), 1);
  EXPECT_EQ(backups(), 0u);
}

TEST_F(HistoryRecovery, UnreadableRecordsStopStartUp) {
  struct Case {
    const char* what;
    std::string text;
    std::string message;
  };
  // The second text is valid JSON without local_backup. Records in other tests leave out
  // roaming_original and are accepted, so that field is optional while this one is required.
  const Case cases[] = {
      {"not JSON", "{ nope", "History recovery failed; originals are preserved: "},
      {"no local_backup", "{\"chosen_database\": \"/x\", \"roaming_backup\": \"/y\"}",
       "History recovery failed; originals are preserved: missing field `local_backup` at line 1 column"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::create_directories(data());
    // Both cases write the same file name, so the second replaces the first and one bad record
    // exists at a time.
    test::write_text(root() / "tm-server-next.recovery-pending-R", c.text);
    Start s = start("default");
    EXPECT_EQ(s.child.exit_code, 101);
    // The child stopped before returning a report, so the message is looked for in its standard
    // error.
    EXPECT_NE(s.child.err.find(c.message), std::string::npos) << s.child.err;
  }
}

TEST_F(HistoryRecovery, CorruptDatabaseInUseDefersRecovery) {
  fs::create_directories(data());
  test::write_text(data() / "sqlite.db", "SQLite format 3");  // unreadable, in use
  // A readable backup is at hand, yet it must not replace the damaged file: a restore is for a
  // missing database, and one that is present counts as in use.
  test::make_history_db(root() / "tm-server-next.pre-migration-S" / "sqlite.db", {1});
  test::write_text(root() / "tm-server-next.recovery-pending-S",
                   "{\"chosen_database\": \"" + data().string() + "\", \"local_backup\": \"" +
                       (root() / "tm-server-next.pre-migration-S").string() + "\", \"roaming_backup\": \"/none\"}");
  Start s = start("default");
  ASSERT_EQ(s.child.exit_code, 0) << s.child.err;
  // The problem is logged once and start-up carries on with exit code 0, unlike the stop for an
  // unreadable record.
  EXPECT_EQ(s.count("Selected history " + (data() / "sqlite.db").string() +
                    " is corrupt, encrypted or unsupported ("),
            1u)
      << s.child.report;
  EXPECT_EQ(test::read_text(data() / "sqlite.db"), "SQLite format 3");
}

TEST_F(HistoryRecovery, NamesThatAreNotRecordsCostNoLock) {
  fs::create_directories(data());
  // Three near misses: a temporary name behind the right prefix, a folder in place of a file, and
  // the prefix of another module. The two files hold broken JSON, so reading either as a record
  // would stop the start with 101.
  test::write_text(root() / "tm-server-next.recovery-pending-.tmp-0f0e", "{ half written");
  fs::create_directories(root() / "tm-server-next.recovery-pending-folder");
  test::write_text(root() / "other.recovery-pending-x", "{ not ours");
  Start s = start("default");
  ASSERT_EQ(s.child.exit_code, 0) << s.child.err;
  // The lock file must not even be created when there is no record to work on.
  EXPECT_FALSE(fs::exists(root() / "tm-server-next.migration-lock"));
  EXPECT_FALSE(s.has("tm_server::dirs"));
  EXPECT_TRUE(s.has("PATH=" + (data() / "sqlite.db").string()));
}

TEST_F(HistoryRecovery, LegacyMarkIsSetOnceAndNeverReset) {
  fs::path aside = root() / "tm-server-next.pre-migration-S";
  test::make_history_db(aside / "sqlite.db", {1});
  test::make_history_db(data() / "sqlite.db", {1, 2});
  // This marker and the record below together ask for the mark, so the row inserted next is what
  // has to hold it back.
  test::write_text(data() / ".windows-recovery-selected", "");
  test::write_text(root() / "tm-server-next.recovery-pending-S",
                   "{\"chosen_database\": \"" + data().string() + "\", \"local_backup\": \"" + aside.string() +
                       "\", \"roaming_backup\": \"/none\"}");
  {
    // The block ends the connection before start forks, as an SQLite connection must not be
    // carried into a child process.
    auto c = tm_datastore::Connection::open((data() / "sqlite.db").string(), tm_datastore::kOpenReadWrite);
    ASSERT_TRUE((*c)->execute_batch("INSERT INTO key_value VALUES ('windows_python_recovery', 'done', 5)").has_value());
  }
  Start s = start("default");
  ASSERT_EQ(s.child.exit_code, 0) << s.child.err;
  EXPECT_TRUE(s.has("PENDING=no")) << s.child.report;
  EXPECT_EQ(test::query_str(data() / "sqlite.db", "SELECT value FROM key_value WHERE key='windows_python_recovery'"),
            "done");

  // Without the row, a migration record and the marker ask for the import.
  {
    auto c = tm_datastore::Connection::open((data() / "sqlite.db").string(), tm_datastore::kOpenReadWrite);
    ASSERT_TRUE((*c)->execute_batch("DELETE FROM key_value WHERE key='windows_python_recovery'").has_value());
  }
  s = start("default");
  ASSERT_EQ(s.child.exit_code, 0) << s.child.err;
  EXPECT_TRUE(s.has("PENDING=yes")) << s.child.report;
  // The new row has 0 as its last_modified, not the 5 of the row deleted above.
  EXPECT_EQ(test::query_int(data() / "sqlite.db",
                            "SELECT last_modified FROM key_value WHERE key='windows_python_recovery' AND value='pending'"),
            0);
}

// A start killed at some point of the migration or the merges: the next
// complete start still ends with the history of both folders.
TEST_F(HistoryRecovery, KilledStartsNeverLoseHistory) {
  std::vector<int> roaming_events;
  for (int i = 1; i <= 500; ++i) roaming_events.push_back(i);
  // The delays spread the kill over the run, from before any work is done to well into the merges.
  for (int delay_ms : {0, 3, 10, 25, 50, 80, 120, 170, 220}) {
    SCOPED_TRACE(delay_ms);
    fs::remove_all(t.local());
    fs::remove_all(t.roaming());
    // The two sides share no event: 0 is local and 1 to 500 are roaming, so a complete result has
    // 501.
    test::make_history_db(data() / "sqlite.db", {0});
    test::make_history_db(twin() / "sqlite.db", roaming_events);
    // A large extra file gives the migration more to move, so that a kill can also land in the
    // middle of it.
    test::write_text(twin() / "big.bin", std::string(2'000'000, 'z'));

    // Forks directly because run_child waits for its child to end, while here the parent has to be
    // free to kill it.
    pid_t pid = ::fork();
    if (pid == 0) {
      int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, 1);
      ::dup2(null, 2);
      set_profile("default");
      (void)merge_histories_into_db_path("default");
      std::_Exit(0);
    }
    // An uninterrupted start takes a few hundred milliseconds here.
    ::usleep(static_cast<useconds_t>(delay_ms) * 1000);
    ::kill(pid, SIGKILL);
    // Waiting makes sure the killed process is gone, along with any file locks it held, before the
    // next start.
    int status = 0;
    ::waitpid(pid, &status, 0);

    Start after = start("default");
    ASSERT_EQ(after.child.exit_code, 0) << after.child.err;
    EXPECT_EQ(events(data() / "sqlite.db"), 501) << after.child.report;
    // The total alone could hide one lost and one doubled event, so the local event is also
    // checked to be there exactly once.
    EXPECT_EQ(test::query_int(data() / "sqlite.db", "SELECT count(*) FROM events WHERE data='{\"n\":0}'"), 1);
    // The roaming original still exists, under its own or its new name.
    std::size_t originals = fs::exists(twin() / "sqlite.db") ? 1 : 0;
    // A renamed folder counts only with all 500 events, so a partial copy does not pass for the
    // original.
    for (const auto& n : test::names_with(t.roaming() / "timora", "tm-server-next.migrated-"))
      if (events(t.roaming() / "timora" / n / "sqlite.db") == 500) ++originals;
    EXPECT_EQ(originals, 1u);
  }
}

}  // namespace
}  // namespace tm_env
