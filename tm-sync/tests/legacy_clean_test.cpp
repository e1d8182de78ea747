// The clean-up of re-exported buckets: a staging file from a real push to a
// real tm-server, with re-exported buckets added as older releases wrote
// them (plain rows in its buckets and events tables).
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "legacy_clean.hpp"
#include "sync_pass.hpp"
#include "folder_walk.hpp"
#include "tm_datastore/sqlite.hpp"
#include "tm_models/json.hpp"
#include "tm_testsupport/env_var.hpp"
#include "tm_testsupport/server_process.hpp"

namespace {

namespace fs = std::filesystem;
using tm_datastore::Connection;
using tm_testsupport::EnvVar;
using tm_testsupport::TempDir;

// The pass's staging store may still be letting go of the file when it
// returns (its worker's last checkpoint), so the test's own connections wait.
constexpr int kBusyMs = 5000;

// Records a failed open with EXPECT and hands back null, since gtest's ASSERT macros only work in
// functions that return void.
std::unique_ptr<Connection> open_rw(const fs::path& db) {
  auto c = Connection::open(db.string(), tm_datastore::kOpenReadWrite);
  EXPECT_TRUE(c) << (c ? "" : c.error().text());
  if (!c) return nullptr;
  EXPECT_TRUE((*c)->busy_timeout(kBusyMs).has_value());
  return std::move(*c);
}

// Returns -1 when the open, the timeout or the query fails, so a failed read cannot pass for a
// true count of 0 in the tests that expect no rows.
std::int64_t count(const fs::path& db, const std::string& sql) {
  auto c = Connection::open(db.string(), tm_datastore::kOpenReadOnly);
  if (!c) return -1;
  if (!(*c)->busy_timeout(kBusyMs)) return -1;
  auto n = (*c)->query_i64(sql);
  return n ? *n : -1;
}

// A bucket row and `events` event rows, the way older releases pushed
// re-exported buckets.
void add_bucket(const fs::path& db, const std::string& name, int events) {
  auto c = open_rw(db);
  ASSERT_TRUE(c);
  auto b = c->prepare("INSERT INTO buckets(name, type, client, hostname, created) VALUES (?1, 'w', 'c', 'h', 'x')");
  ASSERT_TRUE(b);
  b->bind(1, std::string_view(name));
  ASSERT_TRUE(b->run());
  // Events point at their bucket through this row id, not through its name. It is read straight
  // after the insert because a later insert on the same connection would change it.
  std::int64_t row = c->last_insert_rowid();
  for (int i = 0; i < events; ++i) {
    auto e = c->prepare("INSERT INTO events(bucketrow, starttime, endtime, data) VALUES (?1, ?2, ?2, '{}')");
    ASSERT_TRUE(e);
    e->bind(1, row);
    // Parameter ?2 fills both starttime and endtime, so each event has zero length. Three events
    // start at 0, 1'000'000'000 and 2'000'000'000, which keeps their times distinct.
    e->bind(2, static_cast<std::int64_t>(i) * 1'000'000'000);
    ASSERT_TRUE(e->run());
  }
}

// Reads the file in binary mode so that two calls can be compared byte for byte. That catches a
// change in any page, where a row count would miss a rewrite that leaves the rows alike.
std::string file_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The key must stay the same as the one MarkerLeftByAnUnfinishedRunIsCompactedNextTime inserts by
// hand.
bool has_marker(const fs::path& db) {
  return count(db, "SELECT count(*) FROM key_value WHERE key = 'tm-sync.clean-legacy.vacuum-pending'") > 0;
}

class LegacyClean : public ::testing::Test {
 protected:
  // The order of the members matters. Each folder is built before the variable that takes its
  // path, and the variables are set before server_ is built. Destruction runs backwards, so
  // client_ and server_ are gone before the variables are undone and the folders removed.
  TempDir locks_{"tm-sync-locks"};
  EnvVar xdg_{"XDG_DATA_HOME", locks_.path()};
  TempDir sync_{"tm-sync-folder"};
  EnvVar sync_dir_{"TM_SYNC_DIR", sync_.path()};
  TempDir report_dir_{"tm-sync-report"};
  EnvVar report_{"TM_SYNC_LAST_REPORT", report_dir_.file("last.json")};
  bbtest::ServerProcess server_;
  // Optional because the client can only be made in SetUp, once the port of server_ is known.
  std::optional<tm_client::blocking::TmClient> client_;
  // The staging file of the device under test, at <sync folder>/<device_id>/sync.db. The id is the
  // one the server reports, so the path is not known before SetUp has asked for it.
  fs::path own_;
  fs::path peer_;

  // The steps depend on each other: the push creates the staging file and its tables, add_bucket
  // then inserts into those tables, and the copy for the peer comes last so that it holds the same
  // rows. Each file ends up with 3 buckets and 9 events: 2 events in window_own, and 3 + 4 = 7 in
  // the re-exported buckets.
  void SetUp() override {
    ASSERT_TRUE(server_.ready());
    auto made = server_.request("POST", "/api/0/buckets/window_own",
                                R"({"client":"t","type":"currentwindow","hostname":"h"})",
                                {"Content-Type: application/json"});
    ASSERT_TRUE(made && made->status == 200);
    auto put = server_.request("POST", "/api/0/buckets/window_own/events",
                               R"([{"timestamp":"2026-12-01T10:00:00Z","duration":60,"data":{"app":"x"}},
                                   {"timestamp":"2026-12-01T11:00:00Z","duration":60,"data":{"app":"y"}}])",
                               {"Content-Type: application/json"});
    ASSERT_TRUE(put && put->status == 200);
    auto c = tm_client::blocking::TmClient::create("127.0.0.1", server_.port(), "tm-sync-clean-test", std::nullopt);
    ASSERT_TRUE(c);
    client_.emplace(std::move(*c));
    auto info = client_->get_info();
    ASSERT_TRUE(info);
    auto pushed = tm_sync::sync_run(*client_, tm_sync::SyncSpec{sync_.path(), {}, {}, {}}, tm_sync::SyncMode::Push);
    ASSERT_TRUE(pushed) << pushed.error();
    own_ = fs::path(sync_.path()) / info->device_id / "sync.db";
    ASSERT_TRUE(fs::exists(own_));
    add_bucket(own_, "window_a-synced-from-peer", 3);
    add_bucket(own_, "afk_a-synced-from-peer", 4);
    // A peer's file holding the same kind of buckets: never ours to change.
    peer_ = fs::path(sync_.path()) / "peer-device" / "sync.db";
    fs::create_directories(peer_.parent_path());
    fs::copy_file(own_, peer_);
  }

  // Calls clean_legacy inside the test process, so that what it prints can be captured. The
  // capture is ended here, which lets a test call run more than once. The text is returned next to
  // the result because a failed run may have printed something too.
  std::pair<std::expected<void, tm_sync::ToolError>, std::string> run(bool dry_run) {
    ::testing::internal::CaptureStdout();
    auto r = tm_sync::clean_legacy(*client_, dry_run);
    return {r, ::testing::internal::GetCapturedStdout()};
  }
};

// The input is out of alphabetical order on purpose: the names must come back in the order given,
// not sorted. A bucket with 0 events is still named.
TEST(LegacyCleanNames, NamesInOrderWithoutCounts) {
  EXPECT_EQ(tm_sync::cleanup_names({{"b-synced-from-x", 3}, {"a-synced-from-x", 0}}),
            (std::vector<std::string>{"b-synced-from-x", "a-synced-from-x"}));
  EXPECT_TRUE(tm_sync::cleanup_names({}).empty());
}

TEST_F(LegacyClean, DryRunListsAndChangesNothing) {
  const std::string own_before = file_bytes(own_);
  auto [r, out] = run(true);
  EXPECT_TRUE(r) << r.error().text;
  const std::string size = std::to_string(fs::file_size(own_));
  EXPECT_NE(out.find("\nLegacy cleanup\n  " + own_.string() + " (own staging, "), std::string::npos) << out;
  // The buckets are expected in the order SetUp added them, window before afk, and the total is 3
  // + 4 = 7 events.
  EXPECT_NE(out.find(")\n    window_a-synced-from-peer  3 events\n    afk_a-synced-from-peer  4 events\n"
                     "  2 re-exported buckets, 7 events in 1 db(s).\n"
                     "  dry run: nothing changed. Re-run without --dry-run to delete them. The deletion replicates to "
                     "every device sharing this folder; those devices already ignore these buckets on pull.\n"),
            std::string::npos)
      << out;
  // The peer's file holds the same re-exported buckets, so a listing that chose files by their
  // content alone would show it here.
  EXPECT_EQ(out.find("peer-device"), std::string::npos) << out;
  // Comparing bytes also rules out a marker or a compaction, neither of which would show in the
  // bucket list.
  EXPECT_EQ(file_bytes(own_), own_before);
}

TEST_F(LegacyClean, RealRunRemovesOnlyReExportedBucketsAndCompacts) {
  const std::string peer_before = file_bytes(peer_);
  // Counts the first-hand events before the run, through the join with buckets, as the figure that
  // must survive it.
  const std::int64_t own_events = count(own_, "SELECT count(*) FROM events e JOIN buckets b ON e.bucketrow = b.id "
                                              "WHERE b.name NOT LIKE '%-synced-from-%'");
  ASSERT_EQ(own_events, 2);
  auto [r, out] = run(false);
  EXPECT_TRUE(r) << r.error().text;
  EXPECT_NE(out.find("  pruned 2 buckets (7 events) from " + own_.string() + ": "), std::string::npos) << out;
  // The size after the arrow has to equal the file's size on disk now, so it must be measured
  // after the compaction and not before.
  EXPECT_NE(out.find(" → " + tm_sync::human_size(fs::file_size(own_)) + "\n"), std::string::npos) << out;
  EXPECT_EQ(count(own_, "SELECT count(*) FROM buckets WHERE name LIKE '%-synced-from-%'"), 0);
  // This counts the events table without a join, so rows left behind by a deleted bucket would
  // raise the number above the 2 that should stay.
  EXPECT_EQ(count(own_, "SELECT count(*) FROM events"), own_events);
  EXPECT_EQ(count(own_, "SELECT count(*) FROM buckets"), 1);
  // Deleting rows moves emptied pages to SQLite's free list and VACUUM rebuilds the file without
  // them. A count of 0 therefore shows that the file was compacted and not merely emptied of rows.
  EXPECT_EQ(count(own_, "PRAGMA freelist_count"), 0);
  // A marker that stayed would make the next run take up this file again, although nothing is left
  // to do.
  EXPECT_FALSE(has_marker(own_));
  EXPECT_EQ(file_bytes(peer_), peer_before);

  // With no re-exported bucket and no marker left, the file is not listed. The whole output is
  // compared, so an extra line would fail the test.
  auto [again, again_out] = run(false);
  EXPECT_TRUE(again) << again.error().text;
  EXPECT_EQ(again_out, "\nLegacy cleanup\n  no other own staging db holds re-exported …-synced-from-… buckets\n");
}

TEST_F(LegacyClean, MarkerLeftByAnUnfinishedRunIsCompactedNextTime) {
  // Deleted and marked, but never compacted: what a run stopped before VACUUM leaves.
  {
    // The block closes this connection before clean_legacy opens the file. Events are deleted
    // before buckets because their subquery looks up the bucket rows; the other way round it would
    // find none and the events would stay.
    auto c = open_rw(own_);
    ASSERT_TRUE(c->execute_batch(
        "DELETE FROM events WHERE bucketrow IN (SELECT id FROM buckets WHERE name LIKE '%-synced-from-%');"
        "DELETE FROM buckets WHERE name LIKE '%-synced-from-%';"
        "INSERT INTO key_value(key, value, last_modified) VALUES ('tm-sync.clean-legacy.vacuum-pending', '1', 0);"));
  }
  // Checks that there are free pages to reclaim. Without them the count of 0 at the end would
  // prove nothing.
  ASSERT_GT(count(own_, "PRAGMA freelist_count"), 0);
  // No re-exported bucket is left, so the marker alone gets the file listed. The dry run must
  // leave the marker in place, or the real run below would find nothing to do.
  auto [dry, listed] = run(true);
  EXPECT_TRUE(dry);
  EXPECT_NE(listed.find("    no re-exported buckets left, but "), std::string::npos) << listed;
  EXPECT_NE(listed.find(" is reclaimable by VACUUM (an earlier run did not finish)\n  0 re-exported buckets, 0 events "
                        "in 1 db(s).\n"),
            std::string::npos)
      << listed;
  auto [r, out] = run(false);
  EXPECT_TRUE(r) << r.error().text;
  // The file is still pruned with an empty list of buckets, and that is how the outstanding VACUUM
  // gets done.
  EXPECT_NE(out.find("  pruned 0 buckets (0 events) from " + own_.string()), std::string::npos) << out;
  EXPECT_EQ(count(own_, "PRAGMA freelist_count"), 0);
  EXPECT_FALSE(has_marker(own_));
}

TEST_F(LegacyClean, LinkedStagingFileIsSkippedAndNeverOpenedForWriting) {
  // The own device's folder holds a link to a file elsewhere.
  TempDir elsewhere("tm-sync-elsewhere");
  fs::path target = fs::path(elsewhere.path()) / "real.db";
  // Moves the real database out of the sync folder and puts a link in its old place, so own_ still
  // names a path that opens as a valid database.
  fs::rename(own_, target);
  fs::create_symlink(target, own_);
  const std::string before = file_bytes(target);
  auto [r, out] = run(false);
  // The walk does not take a link for a database: nothing of ours is listed.
  EXPECT_EQ(out.find("pruned"), std::string::npos) << out;
  EXPECT_EQ(file_bytes(target), before);

  // The walk already leaves the link out, so the run above never gets as far as this check. It is
  // called directly to test the refusal itself.
  auto refused = tm_sync::check_staging_path(sync_.path(), own_);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), own_.string() + " resolves to " + target.string() +
                                 " through a symlink; refusing to modify it");
  // The named bucket does exist in the linked file, so the refusal can only come from the path.
  // The equal error text shows that prune_staging_db makes the path check itself and does not rely
  // on its caller for it.
  auto pruned = tm_sync::prune_staging_db(sync_.path(), own_, {"window_a-synced-from-peer"});
  ASSERT_FALSE(pruned);
  EXPECT_EQ(pruned.error(), refused.error());
  EXPECT_EQ(file_bytes(target), before);
}

// Here sync.db is a regular file and the link is the device folder above it. Looking at the last
// part of the path alone would miss this, so the check has to resolve the whole path.
TEST_F(LegacyClean, LinkedFolderAboveTheFileIsRefused) {
  TempDir elsewhere("tm-sync-elsewhere");
  fs::path real_dir = fs::path(elsewhere.path()) / "dev";
  fs::rename(own_.parent_path(), real_dir);
  fs::create_directory_symlink(real_dir, own_.parent_path());
  auto refused = tm_sync::check_staging_path(sync_.path(), own_);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), own_.string() + " resolves to " + (real_dir / "sync.db").string() +
                                 " through a symlink; refusing to modify it");
}

TEST_F(LegacyClean, PathChecks) {
  EXPECT_TRUE(tm_sync::check_staging_path(sync_.path(), own_));
  // A trailing slash on the sync folder must not make a file inside it count as outside.
  EXPECT_TRUE(tm_sync::check_staging_path(sync_.path() + "/", own_));
  auto outside = tm_sync::check_staging_path(sync_.path(), "/tmp/x.db");
  ASSERT_FALSE(outside);
  EXPECT_EQ(outside.error(), "/tmp/x.db is outside the sync dir " + sync_.path());
  // A missing file gets an error of its own, with the system's text for ENOENT, and is not
  // reported as a link or as lying outside the folder.
  fs::path missing = fs::path(sync_.path()) / "nobody" / "sync.db";
  auto gone = tm_sync::check_staging_path(sync_.path(), missing);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error(), missing.string() + ": No such file or directory (os error 2)");
}

TEST_F(LegacyClean, PruneRefusesFirstHandNamesAndPassesOverGoneOnes) {
  const std::string before = file_bytes(own_);
  // The name that may be pruned comes first. A prune that deleted while going through the list
  // would have removed it before reaching window_own, so the unchanged bytes show that the names
  // are checked before anything is written.
  auto first_hand = tm_sync::prune_staging_db(sync_.path(), own_, {"afk_a-synced-from-peer", "window_own"});
  ASSERT_FALSE(first_hand);
  EXPECT_EQ(first_hand.error(), "refusing to prune first-hand bucket 'window_own'");
  EXPECT_EQ(file_bytes(own_), before);

  auto pruned = tm_sync::prune_staging_db(sync_.path(), own_, {"gone-synced-from-peer", "afk_a-synced-from-peer"});
  ASSERT_TRUE(pruned) << pruned.error();
  // Two names were asked for and one was found: the missing one is neither an error nor counted,
  // and the 4 events are those of afk_a.
  EXPECT_EQ(pruned->buckets_deleted, 1u);
  EXPECT_EQ(pruned->events_deleted, 4u);
  EXPECT_EQ(pruned->size_after, fs::file_size(own_));
  // A re-exported bucket that was not named stays, so the prune goes by the list and not by the
  // name pattern.
  EXPECT_EQ(count(own_, "SELECT count(*) FROM buckets WHERE name = 'window_a-synced-from-peer'"), 1);
}

TEST_F(LegacyClean, MarkerChecks) {
  auto absent = tm_sync::vacuum_pending(own_);
  ASSERT_TRUE(absent) << absent.error();
  EXPECT_FALSE(*absent);
  // Without a key_value table there is no marker, and a prune fails at the
  // marker write with nothing deleted.
  ASSERT_TRUE(open_rw(own_)->execute_batch("DROP TABLE key_value"));
  // A database without the table answers "no marker", whereas a file that cannot be opened, tested
  // at the end, is an error.
  auto no_table = tm_sync::vacuum_pending(own_);
  ASSERT_TRUE(no_table) << no_table.error();
  EXPECT_FALSE(*no_table);
  auto pruned = tm_sync::prune_staging_db(sync_.path(), own_, {"afk_a-synced-from-peer"});
  ASSERT_FALSE(pruned);
  EXPECT_EQ(pruned.error(), own_.string() + ": no such table: key_value");
  EXPECT_EQ(count(own_, "SELECT count(*) FROM buckets WHERE name LIKE '%-synced-from-%'"), 2);
  // The error is SQLite's own text for a file it cannot open, so asking for the marker does not
  // create a database that is not there.
  auto broken = tm_sync::vacuum_pending(fs::path(sync_.path()) / "no-such.db");
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error(), (fs::path(sync_.path()) / "no-such.db").string() + ": unable to open database file");
}

TEST_F(LegacyClean, ServerDownPrintsNothingAndChangesNothing) {
  // Making a client succeeds with no server listening. The failure comes later, when clean_legacy
  // sends its first request.
  auto down = tm_client::blocking::TmClient::create("127.0.0.1", tm_testsupport::free_port(), "tm-sync-clean-down",
                                                    std::nullopt);
  ASSERT_TRUE(down);
  const std::string before = file_bytes(own_);
  ::testing::internal::CaptureStdout();
  auto r = tm_sync::clean_legacy(*down, false);
  std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_FALSE(r);
  // Searching backwards from position 0 makes this a test of the start of the text. It stops
  // before the port, which differs from run to run.
  EXPECT_EQ(r.error().text.rfind("--clean-legacy needs the local server to identify own staging dbs: error sending "
                                 "request for url (http://127.0.0.1:",
                                 0),
            0u)
      << r.error().text;
  // Not even the "Legacy cleanup" heading may appear, so the server has to be asked before
  // anything is printed.
  EXPECT_EQ(out, "");
  EXPECT_EQ(file_bytes(own_), before);
}

}  // namespace
