// Classification of the sync folder, its entry texts, byte sizes, database
// summaries and the diagnostics of a pull.
#include <filesystem>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "modes_binding.hpp"

#include "tm_datastore/datastore.hpp"
#include "tm_models/timestamp.hpp"
#include "tm_testsupport/temp_dir.hpp"
#include "folder_walk.hpp"

namespace tm_sync {
namespace {

namespace fs = std::filesystem;
using tm_testsupport::TempDir;

// Fills the file with x characters, so it has a chosen size but is no real database. Where two
// such files compete for a device id, they count as having the same events and the size decides.
void put(const TempDir& t, const std::string& rel, std::size_t size) { t.write(rel, std::string(size, 'x')); }

// The entry texts with the folder's path cut off, for readable expectations.
std::vector<std::string> texts(const TempDir& t, const std::vector<SyncDirEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) {
    std::string s = format_sync_dir_entry(e);
    // A text can hold the path twice, as when the reason names the kept file, so this repeats
    // until none is left. It ends because S does not contain the path.
    for (auto pos = s.find(t.path()); pos != std::string::npos; pos = s.find(t.path()))
      s.replace(pos, t.path().size(), "S");
    out.push_back(s);
  }
  return out;
}

// A failed scan is recorded and gives an empty list, so the caller's comparison still runs and no
// error is dereferenced.
std::vector<std::string> classify_texts(const TempDir& t, std::optional<std::string> own) {
  auto entries = classify_sync_dir(t.dir(), own);
  EXPECT_TRUE(entries) << (entries ? "" : entries.error().message());
  return entries ? texts(t, *entries) : std::vector<std::string>{};
}

TEST(HumanSize, Table) {
  // The unit is chosen before rounding, so 1048575 bytes stay in KB and print as 1024.0 KB, not
  // 1.0 MB. TB is the last unit: 2^51 bytes are 2048.0 TB. UINT64_MAX is so close to 2^64 that it
  // prints as 16777216.0 TB. Of the rounding cases, 1280 / 1024 is exactly 1.25 and becomes 1.2,
  // while 1408 / 1024 is 1.375 and rounds up to 1.4.
  const std::pair<std::uint64_t, const char*> cases[] = {
      {0, "0 B"},
      {1023, "1023 B"},
      {1024, "1.0 KB"},
      {1536, "1.5 KB"},
      {1048575, "1024.0 KB"},
      {1048576, "1.0 MB"},
      {1073741824, "1.0 GB"},
      {1ull << 40, "1.0 TB"},
      {1ull << 51, "2048.0 TB"},
      // Exact halves round to the even digit.
      {1280, "1.2 KB"},
      {1331, "1.3 KB"},
      {1408, "1.4 KB"},
      {UINT64_MAX, "16777216.0 TB"},
  };
  for (const auto& [bytes, want] : cases) EXPECT_EQ(human_size(bytes), want) << bytes;
}

TEST(FormatSyncDirEntry, Forms) {
  // The role is padded to 12 characters, the width of unrecognised, so that the layout column
  // lines up.
  SyncDirEntry peer;
  peer.path = "/s/h/d/sync.db";
  peer.db = peer.path;
  peer.size = 1536;
  peer.layout = EntryLayout::ThreeLevel;
  peer.role = EntryRole::Peer;
  EXPECT_EQ(format_sync_dir_entry(peer), "  [peer         3-level] /s/h/d/sync.db  1.5 KB");

  // Role, layout and size are left unset and print as unrecognised and dashes; the reason goes on
  // a second, indented line.
  SyncDirEntry text;
  text.path = "/s/notes.txt";
  text.not_pulled = "not a database";
  EXPECT_EQ(format_sync_dir_entry(text), "  [unrecognised -] /s/notes.txt  -\n    not pulled: not a database");

  // Names from the folder cannot break the line or send escape sequences.
  SyncDirEntry odd;
  odd.path = "/s/a\nb\x1b[2J/sync.db";
  odd.role = EntryRole::OwnStaging;
  odd.layout = EntryLayout::TwoLevel;
  odd.not_pulled = "own device_id, excluded from pull";
  EXPECT_EQ(
      format_sync_dir_entry(odd),
      "  [own-staging  2-level] /s/a\\nb\\u{1b}[2J/sync.db  -\n    not pulled: own device_id, excluded from pull");
}

TEST(ClassifySyncDir, EveryKindOfEntryWithItsReason) {
  TempDir t;
  TempDir outside;
  put(outside, "elsewhere.db", 9);
  put(t, "notes.txt", 3);
  put(t, ".hidden-file", 3);
  put(t, "root.db", 100);
  put(t, "host/own/sync.db", 2048);
  put(t, "host/peer/sync.db", 10);
  put(t, "other/peer/sync.db", 20);  // same device id, larger: the kept one
  put(t, "host/stray.db", 5);        // directly in a host folder
  // Has no line in the expected list: other folders of host hold databases, so an empty one beside
  // them is not reported. lonely/nothing below is reported, because lonely has no database at all.
  fs::create_directories(t.dir() / "host/empty-device");
  put(t, "dev2/sync.db", 30);  // 2-level
  fs::create_directories(t.dir() / "empty");
  fs::create_directories(t.dir() / "lonely/nothing");
  // A hidden folder is passed over together with the database in it, while the hidden file at the
  // root is listed.
  fs::create_directories(t.dir() / ".hidden/d");
  put(t, ".hidden/d/sync.db", 1);
  fs::create_directories(t.dir() / "links");
  fs::create_symlink(outside.file("elsewhere.db"), t.dir() / "links/elsewhere.db");
  fs::create_symlink(outside.file("elsewhere.db"), t.dir() / "top-link.db");
  // The link gets a line of its own although host/own already has a database.
  fs::create_symlink(outside.file("elsewhere.db"), t.dir() / "host/own/linked.db");  // in a covered host
  // A whole host folder outside, reached through one link. The walk must list linked-host itself
  // and show nothing of dev9.
  put(outside, "far-host/dev9/sync.db", 4);
  fs::create_symlink(outside.dir() / "far-host", t.dir() / "linked-host");

  // The lines come sorted by path, so their order is part of the check. A link prints a dash for
  // its size, not the 9 bytes of its target.
  EXPECT_EQ(
      classify_texts(t, "own"),
      (std::vector<std::string>{
          "  [unrecognised -] S/.hidden-file  -\n    not pulled: not a database",
          "  [peer         2-level] S/dev2/sync.db  30 B",
          "  [unrecognised -] S/empty  -\n    not pulled: directory with no database",
          "  [unrecognised 3-level] S/host/own/linked.db  -\n    not pulled: symbolic link, not followed",
          "  [own-staging  3-level] S/host/own/sync.db  2.0 KB\n    not pulled: own device_id, excluded from pull",
          "  [peer         3-level] S/host/peer/sync.db  10 B\n    not pulled: duplicate device_id peer; kept "
          "S/other/peer/sync.db (same events; larger file: 20 vs 10 bytes)",
          "  [peer         2-level] S/host/stray.db  5 B",
          // Links to a database or a host folder outside are listed, not followed.
          "  [unrecognised -] S/linked-host  -\n    not pulled: symbolic link, not followed",
          "  [unrecognised 2-level] S/links/elsewhere.db  -\n    not pulled: symbolic link, not followed",
          "  [unrecognised 3-level] S/lonely/nothing  -\n    not pulled: hostname/device_id folder with no .db",
          "  [unrecognised -] S/notes.txt  -\n    not pulled: not a database",
          "  [peer         3-level] S/other/peer/sync.db  20 B",
          "  [unrecognised -] S/root.db  100 B\n    not pulled: database at sync root; expected {device_id}/*.db or "
          "{hostname}/{device_id}/*.db",
          "  [unrecognised -] S/top-link.db  -\n    not pulled: symbolic link, not followed",
      }));
  // Without an own id the own staging file is an ordinary peer.
  auto without = classify_sync_dir(t.dir(), std::nullopt);
  ASSERT_TRUE(without);
  auto own =
      std::find_if(without->begin(), without->end(), [&](const SyncDirEntry& e) { return e.device_id == "own" && e.db; });
  // host/own also holds a link, which sorts before sync.db; asking for db as well as the device id
  // picks the real file. The ASSERT stops the test before a missing entry is dereferenced.
  ASSERT_NE(own, without->end());
  EXPECT_EQ(own->role, EntryRole::Peer);
  EXPECT_EQ(own->hostname, "host");
  EXPECT_FALSE(own->not_pulled);
}

TEST(ClassifySyncDir, MissingFolderIsEmptyAndUnreadableFolderFails) {
  TempDir t;
  // A folder that does not exist gives an empty result, not an error.
  auto none = classify_sync_dir(t.dir() / "nope", std::nullopt);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  put(t, "host/dev/sync.db", 1);
  // One locked folder fails the whole scan although host/dev is readable, so a partial list cannot
  // pass for a complete one.
  fs::create_directories(t.dir() / "other/locked");
  ::chmod((t.dir() / "other/locked").c_str(), 0);
  // Mode 0 does not stop a process with root rights, so both calls go through the helper. Their
  // results are checked after the mode is restored, since a failed ASSERT in between would leave a
  // locked folder behind.
  auto failed = test::with_modes_binding([&] { return classify_sync_dir(t.dir(), std::nullopt); });
  auto diag = test::with_modes_binding([&] { return diagnose_pull(t.dir(), std::nullopt, {}); });
  ::chmod((t.dir() / "other/locked").c_str(), 0700);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().value(), EACCES);
  // The failed scan becomes the one line of the diagnosis, with no entries beside it.
  EXPECT_EQ(diag,
            std::vector<std::string>{"Could not scan sync dir " + t.path() + ": Permission denied (os error 13)"});
}

TEST(DiagnosePull, EmptyFolderAndOnlyTheOwnStagingFile) {
  TempDir t;
  const std::string zero = "Found 0 remote db files to pull from " + t.path() +
                           ". Zero peers in a configured sync dir is usually a layout or setup problem, not a no-op.";
  EXPECT_EQ(diagnose_pull(t.dir(), "own", {}),
            (std::vector<std::string>{zero, "  (sync directory is empty aside from what this process creates)"}));

  // The own staging file is not a remote one, so the count stays at zero; its entry takes the
  // place of the line about an empty directory.
  put(t, "host/own/sync.db", 4);
  auto entries = classify_sync_dir(t.dir(), "own");
  ASSERT_TRUE(entries);
  ASSERT_EQ(entries->size(), 1u);
  EXPECT_EQ((*entries)[0].layout, EntryLayout::ThreeLevel);
  EXPECT_EQ((*entries)[0].role, EntryRole::OwnStaging);
  auto diag = diagnose_pull(t.dir(), "own", {});
  // An ASSERT, because the next lines index the vector.
  ASSERT_EQ(diag.size(), 2u);
  EXPECT_EQ(diag[0], zero);
  EXPECT_EQ(diag[1], format_sync_dir_entry((*entries)[0]));
}

TEST(DiagnosePull, UnselectedPeersAndDuplicateDeviceIds) {
  TempDir t;
  put(t, "ha/dev/sync.db", 10);
  put(t, "hb/dev/sync.db", 20);
  put(t, "dev/sync.db", 5);  // 2-level copy of the same device id
  put(t, "two/sync.db", 5);  // 2-level peer
  // Of the four files the pull took this one, which leaves the three that the heading counts.
  std::vector<fs::path> selected = {t.dir() / "hb/dev/sync.db"};
  // Every file of a device id the pull passed over has the pull's own
  // reason, in either layout; one it never chose gets a reason too.
  const std::string kept = "duplicate device_id dev; kept " + t.path() + "/hb/dev/sync.db (same events; larger file: 20 vs ";
  // The pull hands over a reason for the 2-level copy alone. ha/dev/sync.db is not in this list,
  // yet its line must carry a reason of the same form with its own size, 20 vs 10 bytes.
  std::vector<SkippedDb> skipped = {{RemoteDb{"", "dev", t.dir() / "dev/sync.db", 5}, kept + "5 bytes)"}};
  auto with_own = diagnose_pull(t.dir(), "me", selected, skipped);
  // One heading, three unselected files and one warning about the shared device id.
  ASSERT_EQ(with_own.size(), 5u);
  EXPECT_EQ(with_own[0], "Found 3 peer db(s) that pull did not select:");
  EXPECT_EQ(with_own[1], "  [peer         2-level] " + t.path() + "/dev/sync.db  5 B\n    not pulled: " + kept + "5 bytes)");
  EXPECT_EQ(with_own[2], "  [peer         3-level] " + t.path() + "/ha/dev/sync.db  10 B\n    not pulled: " + kept + "10 bytes)");
  EXPECT_EQ(with_own[3],
            "  [peer         2-level] " + t.path() + "/two/sync.db  5 B\n    not pulled: not chosen by this pull");
  // In the folder list a 3-level file is named by its host folder, and a 2-level one, which has no
  // host, by its full path.
  EXPECT_TRUE(with_own[4].starts_with("device_id dev appears under 3 folders: " + t.path() +
                                      "/dev/sync.db, ha, hb — two machines share one device id (a copied data "
                                      "folder), and pulling both can truncate history; give one of them a new id: "
                                      "stop its tm-server, delete the file device_id"))
      << with_own[4];
}

TEST(DiagnosePull, ALinkIsToldAsNotFollowed) {
  TempDir t;
  TempDir outside;
  put(t, "ha/dev/sync.db", 10);
  put(outside, "sync.db", 10);
  fs::create_directories(t.dir() / "hb/dev2");
  fs::create_symlink(outside.file("sync.db"), t.dir() / "hb/dev2/sync.db");
  auto diag = diagnose_pull(t.dir(), "me", {t.dir() / "ha/dev/sync.db"});
  // No heading comes before the line, as a link does not count as a peer that the pull left
  // unselected.
  ASSERT_EQ(diag.size(), 1u);
  EXPECT_EQ(diag[0], "  [unrecognised 3-level] " + t.path() + "/hb/dev2/sync.db  -\n    not pulled: symbolic link, not followed");
}

TEST(DiagnosePull, WithoutAnOwnIdTwoLevelFilesAreNotReported) {
  TempDir t;
  put(t, "ha/dev/sync.db", 10);
  put(t, "peer2/sync.db", 5);
  auto diag = diagnose_pull(t.dir(), "", {t.dir() / "ha/dev/sync.db"});
  // peer2/sync.db is neither selected nor mentioned, unlike two/sync.db in the earlier test. gtest
  // evaluates diag[0] only when the check fails, so an empty vector is not indexed.
  EXPECT_TRUE(diag.empty()) << diag[0];
}

TEST(SummarizeDb, EmptyAndFilledFiles) {
  TempDir t;
  std::string path = t.file("sync.db");
  // Read as another device's file: only what the writer checkpointed on close counts.
  auto ds = tm_datastore::Datastore::open(path);
  auto make = [](const std::string& id, const std::string& host) {
    tm_models::Bucket b;
    b.id = id;
    b._type = "afkstatus";
    b.client = "test";
    b.hostname = host;
    return b;
  };
  // The host name unknown is passed over although bucket a is listed first, so the summary takes
  // laptop from b.
  ASSERT_TRUE(ds.create_bucket(make("a", "unknown")));
  ASSERT_TRUE(ds.create_bucket(make("b", "laptop")));
  ds.close();
  auto empty = summarize_db(path);
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_EQ(empty->buckets, (std::vector<std::pair<std::string, std::int64_t>>{{"a", 0}, {"b", 0}}));
  EXPECT_EQ(empty->bucket_count, 2u);
  EXPECT_EQ(empty->events, 0);
  // Buckets without events give no newest time at all, so callers must test it before use.
  EXPECT_FALSE(empty->newest);
  EXPECT_EQ(empty->hostname, "laptop");

  tm_models::Event e;
  e.timestamp = *tm_models::parse_timestamp("2026-03-01T10:00:00Z");
  e.duration = tm_models::Span::seconds(30);
  e.data = tm_models::Json::object();
  auto again = tm_datastore::Datastore::open(path);
  // The same event given three times counts as three: the summary counts stored events, not
  // distinct ones.
  ASSERT_TRUE(again.insert_events("a", {e, e, e}));
  // e keeps its 30 s duration, and newest is the end of the last event, not its start: 10:00:00 +
  // 30 s gives 10:00:30.
  e.timestamp = *tm_models::parse_timestamp("2026-03-02T10:00:00Z");
  ASSERT_TRUE(again.insert_events("b", {e}));
  again.close();
  auto filled = summarize_db(path);
  ASSERT_TRUE(filled) << filled.error();
  EXPECT_EQ(filled->buckets, (std::vector<std::pair<std::string, std::int64_t>>{{"a", 3}, {"b", 1}}));
  EXPECT_EQ(filled->events, 4);
  ASSERT_TRUE(filled->newest);
  EXPECT_EQ(*filled->newest, *tm_models::parse_timestamp("2026-03-02T10:00:30Z"));
}

TEST(SummarizeDb, Errors) {
  TempDir t;
  // SQLite opens a file without reading its header, so 200 bytes of x pass the open and fail at
  // the first query. A missing file fails at the open itself, which is why the two texts differ.
  put(t, "notes.db", 200);
  EXPECT_EQ(summarize_db(t.file("notes.db")).error(),
            "schema query failed on " + t.file("notes.db") + ": file is not a database");
  EXPECT_EQ(summarize_db(t.file("missing.db")).error(),
            "failed to open " + t.file("missing.db") + " read-only: unable to open database file");
  // A read-only open must not leave a new, empty file in place of the missing one.
  EXPECT_FALSE(fs::exists(t.file("missing.db")));
}

}  // namespace
}  // namespace tm_sync
