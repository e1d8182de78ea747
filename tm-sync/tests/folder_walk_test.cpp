// The walkers of the sync folder and the choice of one database per device,
// on generated folder trees.
#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "modes_binding.hpp"

#include "tm_platform/log.hpp"
#include "tm_testsupport/temp_dir.hpp"
#include "folder_walk.hpp"

namespace tm_sync {
namespace {

namespace fs = std::filesystem;
using tm_platform::log::Level;
using tm_platform::log::ScopedCapture;
using tm_testsupport::TempDir;

// A file of `size` bytes at `rel` below the folder.
void put(const TempDir& t, const std::string& rel, std::size_t size) { t.write(rel, std::string(size, 'x')); }

// The paths are cut down as text, without asking the filesystem, so links stay unresolved. The
// input order is kept, which lets a test check the order of a result by comparing directly.
std::vector<std::string> rel_paths(const TempDir& t, const std::vector<RemoteDb>& dbs) {
  std::vector<std::string> out;
  for (const auto& d : dbs) out.push_back(d.path.lexically_relative(t.dir()).string());
  return out;
}

// True when the folder cannot be listed even after its rights were taken
// away (not so for root).
TEST(ListRemoteDbs, MissingFolderIsEmptyWithoutWarning) {
  TempDir t;
  // Capturing from Trace up makes the empty check below cover the quietest messages as well as
  // warnings.
  ScopedCapture cap(Level::Trace, "tm_sync");
  auto dbs = list_remote_dbs(t.dir() / "nope");
  ASSERT_TRUE(dbs);
  EXPECT_TRUE(dbs->empty());
  EXPECT_TRUE(cap.sink().lines().empty());
}

// Each file put here breaks one rule of the walk or satisfies all of them, so a rule that stops
// working shows up as an extra or a lost path in the one list compared below.
TEST(ListRemoteDbs, FindsOnlyDbFilesAtThreeLevelsAndSkipsHiddenAndLinks) {
  TempDir t;
  TempDir outside;
  put(outside, "real.db", 3);
  put(t, "h1/abc/sync.db", 10);
  put(t, "h1/abc/test.db", 50);
  // The extension is compared with its case: ".DB" does not count as ".db".
  put(t, "h1/abc/upper.DB", 5);
  put(t, "h1/abc/notes.txt", 5);
  // A name that is just ".db" has no extension in std::filesystem terms, so it is left out. "..db"
  // on the next line has the stem "." and the extension ".db", so it is listed despite its leading
  // dot.
  put(t, "h1/abc/.db", 5);
  put(t, "h1/abc/..db", 4);
  put(t, "h1/.hidden/sync.db", 5);
  put(t, ".hidden/dev/sync.db", 5);
  put(t, "h1/sync.db", 5);  // directly in a host folder: not 3-level
  put(t, "h2/dev2/sync.db", 7);
  // A folder with a matching name must be told apart from a file by its type.
  fs::create_directories(t.dir() / "h1/abc/dir.db");
  fs::create_symlink(outside.file("real.db"), t.dir() / "h2/dev2/linked.db");
  fs::create_directories(t.dir() / "h3");
  // Links to folders are laid at both the device and the host level. Were they followed,
  // h2/dev2/sync.db would turn up again as h3/devlink/sync.db and hostlink/dev2/sync.db.
  fs::create_directory_symlink(t.dir() / "h2/dev2", t.dir() / "h3/devlink");
  fs::create_directory_symlink(t.dir() / "h2", t.dir() / "hostlink");

  auto dbs = list_remote_dbs(t.dir());
  ASSERT_TRUE(dbs);
  auto got = rel_paths(t, *dbs);
  // Directory iteration has no specified order, so the paths are sorted before they are compared.
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"h1/abc/..db", "h1/abc/sync.db", "h1/abc/test.db", "h2/dev2/sync.db"}));
  for (const auto& d : *dbs) {
    // One entry is enough to show where the fields come from: the first folder gives the hostname,
    // the second the device id, and the size is the 50 bytes written above.
    if (d.path.filename() == "test.db") {
      EXPECT_EQ(d.hostname, "h1");
      EXPECT_EQ(d.device_id, "abc");
      EXPECT_EQ(d.size, 50u);
    }
  }
}

// One host folder without rights must cost only its own databases: the walk still succeeds and
// returns those of the other host.
TEST(ListRemoteDbs, UnreadableHostFolderIsWarnedAboutAndSkipped) {
  TempDir t;
  put(t, "bad/dev/sync.db", 1);
  put(t, "good/dev2/sync.db", 1);
  ::chmod((t.dir() / "bad").c_str(), 0);
  ScopedCapture cap(Level::Warn, "tm_sync::util");
  // Root is not held back by mode bits, so the walk goes through with_modes_binding; the refusal
  // expected below has to happen inside this call.
  auto dbs = test::with_modes_binding([&] { return list_remote_dbs(t.dir()); });
  ::chmod((t.dir() / "bad").c_str(), 0700);
  // The rights are given back before this check because a failed ASSERT leaves the test at once,
  // and a folder left at mode 0 could not be listed when the tree is removed.
  ASSERT_TRUE(dbs);
  EXPECT_EQ(rel_paths(t, *dbs), std::vector<std::string>{"good/dev2/sync.db"});
  EXPECT_EQ(cap.sink().count("list_remote_dbs: cannot read host dir \"" + t.path() + "/bad\": Permission denied"), 1u);
}

// A folder that can be listed but not searched: its entries' metadata
// cannot be read, and each one looked at is warned about.
TEST(FolderWalk, EntriesThatCannotBeReadAreWarnedAboutAndSkipped) {
  // Mode 0400 lets a folder's names be read but not the metadata behind them. The same tree serves
  // both walkers: h/dev/sync.db lies at the depth of list_remote_dbs, flat/sync.db at that of
  // find_remotes.
  TempDir t;
  put(t, "h/dev/sync.db", 1);
  put(t, "good/dev2/sync.db", 1);
  put(t, "flat/sync.db", 1);
  ::chmod((t.dir() / "h/dev").c_str(), 0400);
  ::chmod((t.dir() / "flat").c_str(), 0400);
  ScopedCapture cap(Level::Warn, "tm_sync::util");
  auto dbs = test::with_modes_binding([&] { return list_remote_dbs(t.dir()); });
  auto two = test::with_modes_binding([&] { return find_remotes(t.dir(), "me", std::nullopt); });
  ::chmod((t.dir() / "h/dev").c_str(), 0700);
  ::chmod((t.dir() / "flat").c_str(), 0700);
  ASSERT_TRUE(dbs);
  EXPECT_EQ(rel_paths(t, *dbs), std::vector<std::string>{"good/dev2/sync.db"});
  EXPECT_EQ(cap.sink().count("list_remote_dbs: skipping unreadable entry in \"" + t.path() +
                             "/h/dev\": Permission denied (os error 13)"),
            1u);
  ASSERT_TRUE(two);
  // This walker looks for files one folder down, so good/dev2 is no candidate for it, and
  // flat/sync.db, the one file at the right depth, cannot be read. The call still succeeds with
  // nothing kept.
  EXPECT_TRUE(two->kept.empty());
  EXPECT_EQ(cap.sink().count("find_remotes: skipping unreadable entry in \"" + t.path() +
                             "/flat\": Permission denied (os error 13)"),
            1u);
}

// By size alone the 50 byte test.db would win over the 10 byte sync.db. The rule for two such
// files in one folder therefore has to come before the size rule.
TEST(SelectOnePerDevice, SyncDbBeatsLargerTestDbInTheSameFolder) {
  TempDir t;
  put(t, "h1/abc/sync.db", 10);
  put(t, "h1/abc/test.db", 50);
  ScopedCapture cap(Level::Warn, "tm_sync::util");
  // The files hold nothing but 'x' bytes and count as having 0 events, so content cannot decide
  // and the choice falls to names and sizes.
  auto sel = select_one_per_device(*list_remote_dbs(t.dir()));
  ASSERT_EQ(sel.kept.size(), 1u);
  EXPECT_EQ(sel.kept[0].path, t.dir() / "h1/abc/sync.db");
  ASSERT_EQ(sel.skipped.size(), 1u);
  EXPECT_EQ(sel.skipped[0].db.path, t.dir() / "h1/abc/test.db");
  EXPECT_EQ(sel.skipped[0].reason, "duplicate device_id abc; kept " + t.path() +
                                       "/h1/abc/sync.db (same events; sync.db beside test.db)");
  auto lines = cap.sink().lines();
  // The device gets a single warning that names the winner and lists the losers. Its 2 counts the
  // files, which here share one folder.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].message, "device_id abc appears under 2 folders; using " + t.path() +
                                  "/h1/abc/sync.db (0 events, 10 bytes), skipping: [\"" + t.path() +
                                  "/h1/abc/test.db (0 events, 50 bytes)\"]");
}

// Device dev is decided by size, 20 bytes against 10, and same by path, since both copies have 8
// bytes. Device solo has no rival.
TEST(SelectOnePerDevice, LargestWinsAcrossHostsAndEqualSizesTakeTheFirstPath) {
  TempDir t;
  put(t, "ha/dev/sync.db", 10);
  put(t, "hb/dev/sync.db", 20);
  put(t, "hb/same/sync.db", 8);
  put(t, "ha/same/sync.db", 8);
  put(t, "hc/solo/sync.db", 1);
  ScopedCapture cap(Level::Warn, "tm_sync::util");
  auto sel = select_one_per_device(*list_remote_dbs(t.dir()));
  // Kept: by hostname, then device id.
  EXPECT_EQ(rel_paths(t, sel.kept), (std::vector<std::string>{"ha/same/sync.db", "hb/dev/sync.db", "hc/solo/sync.db"}));
  // The losers are checked in place without sorting, so their order is pinned too: the one of dev
  // comes before the one of same.
  ASSERT_EQ(sel.skipped.size(), 2u);
  EXPECT_EQ(sel.skipped[0].db.path, t.dir() / "ha/dev/sync.db");
  EXPECT_EQ(sel.skipped[1].db.path, t.dir() / "hb/same/sync.db");
  // The text stops before the list of skipped files, so this count matches on part of a message.
  EXPECT_EQ(cap.sink().count("device_id dev appears under 2 folders; using " + t.path() +
                             "/hb/dev/sync.db (0 events, 20 bytes)"),
            1u);
  // Three devices give two warnings: solo has one database and causes none.
  EXPECT_EQ(cap.sink().lines().size(), 2u);
}

// Small second counts keep the tables readable: at(60) is 1970-01-01T00:01:00Z.
tm_models::Instant at(std::int64_t seconds) { return tm_models::Instant::from_unix_seconds_unchecked(seconds); }

TEST(ChooseBestDb, Table) {
  struct Case {
    // A candidate is a path, a size, an event count and the newest event's time. Rows that leave
    // out the last two stand for a file without events.
    std::vector<DbCandidate> candidates;
    // The position of the winner in candidates, or nullopt when there is nothing to choose from.
    std::optional<std::size_t> want;
  };
  // The rules apply in this order: more events, newer newest event, sync.db over test.db in the
  // same folder, larger file, first path. With 4 events each, a 10 byte file whose newest event is
  // at 20 beats a 100 byte one at 10, and a file with a newest event beats one without. Rows that
  // swap the same two files show that position in the list does not decide.
  const Case cases[] = {
      {{}, std::nullopt},
      {{{"/s/h/d/test.db", 5}}, 0},
      {{{"/s/h/d/test.db", 50}, {"/s/h/d/sync.db", 10}}, 1},
      // A test.db in another folder is not passed over.
      {{{"/s/h/e/test.db", 50}, {"/s/h/d/sync.db", 10}}, 0},
      {{{"/s/h/b/sync.db", 7}, {"/s/h/a/sync.db", 7}}, 1},
      {{{"/s/h/a/sync.db", 7}, {"/s/h/b/sync.db", 7}}, 0},
      {{{"/s/h/a/sync.db", 7}, {"/s/h/b/sync.db", 9}, {"/s/h/c/sync.db", 8}}, 1},
      // Component order: "a/z" sorts before "a-b/z" although '-' < '/' as bytes.
      {{{"/s/a-b/sync.db", 1}, {"/s/a/sync.db", 1}}, 1},
      // Content first: a file with events wins over a larger empty one, the
      // same size or a test.db beside it whatever their sizes.
      {{{"/s/d/sync.db", 8192}, {"/s/h/d/sync.db", 8192, 2, at(10)}}, 1},
      {{{"/s/h/d/sync.db", 900, 1, at(10)}, {"/s/d/sync.db", 100, 5, at(5)}}, 1},
      {{{"/s/h/d/test.db", 50, 3, at(1)}, {"/s/h/d/sync.db", 100}}, 0},
      // Equal counts: the newer newest event, then the older rules.
      {{{"/s/a/sync.db", 100, 4, at(10)}, {"/s/b/sync.db", 10, 4, at(20)}}, 1},
      {{{"/s/a/sync.db", 100, 4, at(10)}, {"/s/b/sync.db", 10, 4}}, 0},
      {{{"/s/h/d/test.db", 500, 4, at(10)}, {"/s/h/d/sync.db", 10, 4, at(10)}}, 1},
      {{{"/s/a/sync.db", 10, 4, at(10)}, {"/s/b/sync.db", 20, 4, at(10)}}, 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(choose_best_db(c.candidates), c.want) << (c.candidates.empty() ? "empty" : c.candidates[0].path.string());
  }
}

TEST(DuplicateReason, NamesTheRuleThatDecided) {
  struct Case {
    DbCandidate kept, other;
    std::string why;
  };
  // In each row the earlier rules tie and the named one decides, often against a later rule: 2
  // events win over none although the file has 10 bytes against 8192.
  const Case cases[] = {
      {{"/s/h/d/sync.db", 10, 2, at(60)}, {"/s/d/sync.db", 8192}, "more events: 2 vs 0"},
      {{"/s/b/sync.db", 10, 4, at(60)},
       {"/s/a/sync.db", 100, 4, at(0)},
       "newer newest event: 1970-01-01T00:01:00Z vs 1970-01-01T00:00:00Z"},
      {{"/s/h/d/sync.db", 10}, {"/s/h/d/test.db", 50}, "same events; sync.db beside test.db"},
      {{"/s/b/sync.db", 20}, {"/s/a/sync.db", 10}, "same events; larger file: 20 vs 10 bytes"},
      {{"/s/a/sync.db", 10}, {"/s/b/sync.db", 10}, "same events and size; path sorts first"},
  };
  // The kept file is handed to choose_best_db second, so a choice that merely took the first
  // candidate would fail here.
  for (const auto& c : cases) {
    EXPECT_EQ(duplicate_reason("d", c.kept, c.other), "duplicate device_id d; kept " + c.kept.path.string() + " (" + c.why + ")");
    // The reason always agrees with the choice.
    EXPECT_EQ(choose_best_db({c.other, c.kept}), 1u) << c.why;
  }
}

TEST(FindRemotes, LeavesOutTheOwnDeviceAndNamesTheWalkedFolder) {
  TempDir t;
  TempDir outside;
  put(outside, "x.db", 3);
  put(t, "own-id/sync.db", 10);
  put(t, "zz-peer/sync.db", 10);
  put(t, "aa-peer/sync.db", 10);
  put(t, "aa-peer/notes.txt", 1);
  put(t, ".hidden/sync.db", 1);
  fs::create_directories(t.dir() / "linker");
  fs::create_symlink(outside.file("x.db"), t.dir() / "linker/sync.db");
  auto sel = find_remotes(t.dir(), "own-id", std::nullopt);
  ASSERT_TRUE(sel) << sel.error();
  // Compared unsorted: the result has to come ordered by itself, although zz-peer was created
  // before aa-peer.
  EXPECT_EQ(rel_paths(t, sel->kept), (std::vector<std::string>{"aa-peer/sync.db", "zz-peer/sync.db"}));
  // This layout has no host folder, so the name of the walked folder itself fills the hostname.
  EXPECT_EQ(sel->kept[0].hostname, t.dir().filename().string());
  EXPECT_EQ(sel->kept[0].device_id, "aa-peer");
  EXPECT_EQ(sel->kept[0].size, 10u);
  // An empty own id matches every path.
  EXPECT_TRUE(find_remotes(t.dir(), "", std::nullopt)->kept.empty());
}

// Unlike list_remote_dbs, which returns an empty list for a missing folder, find_remotes reports
// the system's error.
TEST(FindRemotes, MissingFolderFails) {
  TempDir t;
  auto sel = find_remotes(t.dir() / "nope", "own", std::nullopt);
  ASSERT_FALSE(sel);
  EXPECT_EQ(sel.error(), "No such file or directory (os error 2)");
}

// Naming a database replaces the walk: peer1 would qualify but is not returned. The layout is told
// from the depth of the path, so peer2 gets the sync folder's name as hostname and peer3 gets
// "host".
TEST(FindRemotes, NamedDatabaseOfEitherLayoutIsTakenAlone) {
  TempDir t;
  put(t, "peer1/sync.db", 10);
  put(t, "peer2/sync.db", 10);
  put(t, "host/peer3/sync.db", 12);
  auto two = find_remotes(t.dir(), "own", t.dir() / "peer2/sync.db");
  ASSERT_TRUE(two) << two.error();
  ASSERT_EQ(two->kept.size(), 1u);
  EXPECT_EQ(two->kept[0], (RemoteDb{t.dir().filename().string(), "peer2", t.dir() / "peer2/sync.db", 10}));
  auto three = find_remotes(t.dir(), "own", t.dir() / "host/peer3/sync.db");
  ASSERT_TRUE(three) << three.error();
  ASSERT_EQ(three->kept.size(), 1u);
  EXPECT_EQ(three->kept[0], (RemoteDb{"host", "peer3", t.dir() / "host/peer3/sync.db", 12}));
}

TEST(FindRemotes, NamedDatabaseThatIsMissingOrOutsideIsRefused) {
  TempDir parent;
  put(parent, "S/peer/sync.db", 1);
  put(parent, "S/own/sync.db", 1);
  put(parent, "S/root.db", 1);
  put(parent, "elsewhere/dev/x.db", 1);
  fs::create_directories(parent.dir() / "S/lnk");
  // The link lies inside S but its target does not, so a check of the path's spelling alone would
  // accept it.
  fs::create_symlink(parent.dir() / "elsewhere/dev/x.db", parent.dir() / "S/lnk/x.db");
  fs::path s = parent.dir() / "S";
  struct Case {
    fs::path db;
    std::string error_start;
  };
  // The "../elsewhere" row also starts with S as text and is still refused. root.db is in S but
  // has no device folder above it, and it gets the same message as a file outside.
  const Case cases[] = {
      {s / "peer/missing.db",
       "Sync database " + (s / "peer/missing.db").string() + " cannot be read: No such file or directory"},
      {s / "../elsewhere/dev/x.db",
       "Sync database " + (s / "../elsewhere/dev/x.db").string() + " is not inside the sync folder"},
      {s / "lnk/x.db", "Sync database " + (s / "lnk/x.db").string() + " is not inside the sync folder"},
      {s / "root.db", "Sync database " + (s / "root.db").string() + " is not inside the sync folder"},
      {s / "peer", "Sync database " + (s / "peer").string() + " is not a file"},
  };
  for (const auto& c : cases) {
    auto sel = find_remotes(s, "own", c.db);
    ASSERT_FALSE(sel) << c.db;
    // Comparing the start leaves open what follows the system's text in the missing-file message.
    EXPECT_TRUE(sel.error().starts_with(c.error_start)) << sel.error();
  }
  // The own staging file is not pulled, and that is no error.
  auto own = find_remotes(s, "own", s / "own/sync.db");
  ASSERT_TRUE(own) << own.error();
  EXPECT_TRUE(own->kept.empty());
  EXPECT_TRUE(own->skipped.empty());
}

}  // namespace
}  // namespace tm_sync
