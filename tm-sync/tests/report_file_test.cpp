/*
 * Checks where the last sync report is kept, how it is written and how it is read back, using real
 * files under a temporary home. The path is steered through environment variables, because
 * persist_last_report and load_last_report take no path argument. What a write did is judged from
 * the captured log lines and from what is in the folders afterwards, while a load hands back its
 * error text. The last test covers the naming of the temporary file by itself, with a fixed
 * process number and clock.
 */
#include <gtest/gtest.h>

#include "modes_binding.hpp"

#include <filesystem>
#include <set>

#include <sys/stat.h>
#include <unistd.h>

#include "report_temp_name.hpp"
#include "report_test_support.hpp"
#include "tm_platform/log.hpp"

namespace tm_sync {
namespace {

namespace fs = std::filesystem;
using tm_platform::log::Level;
using tm_platform::log::ScopedCapture;
using test::read_text;
using test::TempHome;
using test::write_text;
using tm_testsupport::EnvVar;

// Given to both the capture and the counts, so an expected line is found only if it was logged
// under exactly this target.
constexpr const char* kTarget = "tm_sync::report";

// Looks at one level only and throws if `folder` does not exist. Comparing the whole set also
// catches a temporary file left beside the report.
std::set<std::string> names_in(const fs::path& folder) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(folder)) out.insert(e.path().filename().string());
  return out;
}

// Every entry below `root`, to show that a call wrote nothing.
std::set<std::string> tree(const fs::path& root) {
  // Holds paths, not contents: a file changed in place leaves the set equal, so tests that care
  // also compare the text.
  std::set<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) out.insert(e.path().string());
  return out;
}

// Runs `fn` with folder and file modes binding, also as root.
template <class Fn>
auto as_unprivileged(Fn fn) {
  // Root ignores mode bits, so without this the read-only folder and the mode 0 file below would
  // open normally and the expected "Permission denied" would not come. The value of `fn` is passed
  // on.
  return test::with_modes_binding(fn);
}

TEST(ReportPath, FromTheVariableOrBesideTheServerConfiguration) {
  TempHome home;
  {
    EnvVar v("TM_SYNC_LAST_REPORT", "relative/report.json");
    EXPECT_EQ(last_report_path(), fs::path("relative/report.json"));
  }
  // An empty value counts the same as no value: both lead to the default place.
  for (std::optional<std::string> unset : {std::optional<std::string>(), std::optional<std::string>("")}) {
    EnvVar v("TM_SYNC_LAST_REPORT", unset);
    EXPECT_EQ(last_report_path(), home.local() / "timora" / "tm-server-next" / "tm-sync" / "last-sync-report.json");
  }
  {
    EnvVar v("TM_SYNC_LAST_REPORT", std::string("/tmp/\xff.json"));  // not UTF-8: ignored
    EXPECT_EQ(last_report_path(), home.local() / "timora" / "tm-server-next" / "tm-sync" / "last-sync-report.json");
  }
  // Taking the path creates nothing.
  EXPECT_FALSE(fs::exists(home.local()));
  // With no XDG_DATA_HOME the data folder would come from HOME, and a relative HOME is not
  // accepted as a base. The result is an error, not a path that depends on the working directory.
  EnvVar no_data("XDG_DATA_HOME", std::nullopt);
  EnvVar no_home("HOME", "relative");
  auto none = last_report_path();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "Could not get data dir");
}

TEST(ReportPersist, WritesTheFileReadsItBackAndLogsAtDebug) {
  TempHome home;
  EnvVar v("TM_SYNC_LAST_REPORT", std::nullopt);
  const fs::path server = home.local() / "timora" / "tm-server-next";
  // The server's folder has to exist beforehand; without it the default path is refused and
  // nothing is written.
  fs::create_directories(server);
  ScopedCapture capture(Level::Trace, kTarget);
  SyncReport r = test::both_report();
  persist_last_report(r);
  const fs::path file = server / "tm-sync" / "last-sync-report.json";
  EXPECT_EQ(read_text(file), test::golden("both-report.json"));
  // The report is the only name in the folder, so no temporary file outlives a successful write.
  EXPECT_EQ(names_in(file.parent_path()), std::set<std::string>{"last-sync-report.json"});
  EXPECT_EQ(capture.sink().count("Wrote last sync report to " + file.string(), kTarget), 1u);
  auto back = load_last_report();
  ASSERT_TRUE(back) << back.error();
  // There are two layers: the outer one tells whether reading failed, the inner one whether there
  // was a report at all.
  ASSERT_TRUE(*back);
  EXPECT_EQ(**back, r);

  // A second pass replaces the file whole.
  persist_last_report(test::push_report());
  EXPECT_EQ(read_text(file), test::golden("push-report.json"));
}

TEST(ReportPersist, CreatesOnlyItsOwnFolderAndNeverMigratesTheServerFolder) {
  // A misplaced roaming copy of the server's folder holds a database; the
  // server would move it into place, tm-sync must leave it where it is.
  TempHome home;
  EnvVar v("TM_SYNC_LAST_REPORT", std::nullopt);
  write_text(home.roaming() / "timora" / "tm-server-next" / "sqlite.db", "not really a database");
  const auto roaming_before = tree(home.roaming());

  // No server folder yet: creating one would change which copy the server
  // picks later, so nothing is written.
  {
    ScopedCapture capture(Level::Trace, kTarget);
    persist_last_report(test::push_report());
    // The error is that of the missing parent: only the last folder, "tm-sync", may be created on
    // the default path, not the server's folder above it.
    EXPECT_EQ(capture.sink().count("Failed to persist last sync report: No such file or directory (os error 2)", kTarget),
              1u);
  }
  EXPECT_FALSE(fs::exists(home.local()));
  EXPECT_EQ(tree(home.roaming()), roaming_before);

  const fs::path server = home.local() / "timora" / "tm-server-next";
  fs::create_directories(server);
  persist_last_report(test::push_report());
  EXPECT_EQ(tree(home.roaming()), roaming_before);
  EXPECT_EQ(names_in(server), std::set<std::string>{"tm-sync"});
  struct stat st {};
  ASSERT_EQ(::stat((server / "tm-sync").c_str(), &st), 0);
  // The mask drops the file type bits. Only the owner gets access; a folder made with default
  // modes under the common umask 022 would have 0755 instead.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  auto back = load_last_report();
  ASSERT_TRUE(back && *back);
  EXPECT_EQ(**back, test::push_report());
}

TEST(ReportPersist, ChosenPathGetsItsMissingFolders) {
  TempHome home;
  // Neither "a" nor "b" exists. On a path chosen through the variable all missing parents are
  // created, unlike on the default path.
  const fs::path file = home.root() / "a" / "b" / "report.json";
  EnvVar v("TM_SYNC_LAST_REPORT", file.string());
  persist_last_report(test::push_report());
  EXPECT_EQ(read_text(file), test::golden("push-report.json"));
}

TEST(ReportPersist, FailuresWarnAndKeepThePreviousFile) {
  TempHome home;
  ::chmod(home.root().c_str(), 0755);  // so that "nobody" can reach the folders
  const fs::path folder = home.root() / "reports";
  const fs::path file = folder / "last.json";
  write_text(file, "previous");
  ::chmod(folder.c_str(), 0555);
  EnvVar v("TM_SYNC_LAST_REPORT", file.string());
  {
    ScopedCapture capture(Level::Trace, kTarget);
    // Mode 0555 lets the folder be listed and entered but takes no new names, so the write fails
    // before the old file is touched.
    as_unprivileged([&] {
      persist_last_report(test::push_report());
      return 0;
    });
    EXPECT_EQ(capture.sink().count("Failed to persist last sync report: Permission denied (os error 13)", kTarget), 1u);
    // One line in total: the failure is reported once and no success line follows it.
    EXPECT_EQ(capture.sink().lines().size(), 1u);
  }
  EXPECT_EQ(read_text(file), "previous");
  EXPECT_EQ(names_in(folder), std::set<std::string>{"last.json"});  // no temporary file left
  ::chmod(folder.c_str(), 0755);

  // The folder cannot be created: a file stands where it should be.
  EnvVar v2("TM_SYNC_LAST_REPORT", (file / "sub" / "last.json").string());
  // This capture stays in place for the three remaining failures; each has its own message, so
  // each is still counted once.
  ScopedCapture capture(Level::Trace, kTarget);
  persist_last_report(test::push_report());
  EXPECT_EQ(capture.sink().count("Failed to persist last sync report: Not a directory (os error 20)", kTarget), 1u);
  EXPECT_EQ(read_text(file), "previous");

  // A peer path that is not UTF-8 cannot be written.
  EnvVar v3("TM_SYNC_LAST_REPORT", file.string());
  // This failure comes from turning the report into text, so the target is writable and must still
  // keep its old content.
  SyncReport bad = test::push_report();
  bad.peers.push_back({"d", "h", std::string("/sync/\xff.db"), PeerOutcome::imported(), {}});
  persist_last_report(bad);
  EXPECT_EQ(capture.sink().count("Failed to persist last sync report: path contains invalid UTF-8 characters", kTarget), 1u);
  EXPECT_EQ(read_text(file), "previous");

  // No data folder at all.
  EnvVar v4("TM_SYNC_LAST_REPORT", std::nullopt);
  EnvVar no_data("XDG_DATA_HOME", std::nullopt);
  EnvVar no_home("HOME", std::nullopt);
  persist_last_report(test::push_report());
  EXPECT_EQ(capture.sink().count("Failed to persist last sync report: Could not get data dir", kTarget), 1u);
}

TEST(ReportLoad, NoFileIsNoReportAndBadFilesGiveTheirError) {
  TempHome home;
  ::chmod(home.root().c_str(), 0755);
  const fs::path file = home.root() / "last.json";
  EnvVar v("TM_SYNC_LAST_REPORT", file.string());

  // A missing file is a success that holds nothing, so a first run is not treated as an error.
  auto none = load_last_report();
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);

  struct Case {
    std::string name, bytes, error;
  } cases[] = {
      {"empty", "", "EOF while parsing a value at line 1 column 0"},
      {"not UTF-8", "{\"started\":\"\xc3\x28\"}", "stream did not contain valid UTF-8"},
      {"malformed", "{\"started\" \"x\"}", "expected `:` at line 1 column 12"},
      {"missing member",
       "{\n  \"started\": \"2025-03-01T08:15:02Z\",\n  \"finished\": \"2025-03-01T08:15:03Z\",\n  \"peers\": [],\n"
       "  \"pushed\": []\n}",
       "missing field `mode` at line 6 column 1"},
  };
  for (const auto& c : cases) {
    write_text(file, c.bytes);
    const auto before = tree(home.root());
    auto r = load_last_report();
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), c.error) << c.name;
    // A bad file is neither renamed, removed nor repaired by loading it; it stays for someone to
    // look at.
    EXPECT_EQ(tree(home.root()), before) << c.name;
    EXPECT_EQ(read_text(file), c.bytes) << c.name;
  }

  // A file that cannot be read.
  write_text(file, test::golden("push-report.json"));
  ::chmod(file.c_str(), 0);
  auto unreadable = as_unprivileged([] { return load_last_report(); });
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error(), "Permission denied (os error 13)");
  ::chmod(file.c_str(), 0644);

  // A folder where the file should be.
  EnvVar v2("TM_SYNC_LAST_REPORT", home.root().string());
  // The path exists, so this must not pass for "no report".
  auto folder = load_last_report();
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error(), "Is a directory (os error 21)");
}

TEST(ReportLoad, NothingCreatedWhenTheServerFolderIsMissing) {
  TempHome home;
  EnvVar v("TM_SYNC_LAST_REPORT", std::nullopt);
  auto none = load_last_report();
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  EXPECT_FALSE(fs::exists(home.local()));
}

TEST(ReportTempName, FileNameProcessAndClock) {
  const auto t = test::at("2025-03-01T08:15:02.000000007Z");
  // A name is the file name, ".tmp.", the process number, "-" and the nanoseconds since 1970:
  // 1740816902 seconds and 7 ns give 1740816902000000007. A path that ends in a slash has no file
  // name and one with the byte 0xFE is not UTF-8, so both fall back to the default name. A clock
  // before 1970 gives 0 instead of a negative number.
  struct Case {
    fs::path path;
    tm_models::Instant now;
    std::string name;
  } cases[] = {
      {"/a/last-sync-report.json", t, "last-sync-report.json.tmp.42-1740816902000000007"},
      {"relative.json", t, "relative.json.tmp.42-1740816902000000007"},
      {"/a/b/", t, "last-sync-report.json.tmp.42-1740816902000000007"},
      {std::string("/a/\xfe.json"), t, "last-sync-report.json.tmp.42-1740816902000000007"},
      {"/a/r.json", test::at("1969-12-31T23:59:59Z"), "r.json.tmp.42-0"},
  };
  for (const auto& c : cases) EXPECT_EQ(report_temp_name(c.path, 42, c.now), c.name) << c.path;
}

}  // namespace
}  // namespace tm_sync
