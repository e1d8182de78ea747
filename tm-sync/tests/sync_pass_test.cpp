// Whole sync passes between two real tm-servers (each with its own home, so
// two device ids) through one temporary sync folder.
#include <sqlite3.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "recording_access.hpp"
#include "sync_pass.hpp"
#include "sync_command.hpp"
#include "tm_datastore/sqlite.hpp"
#include "tm_platform/file_read.hpp"
#include "tm_platform/log.hpp"
#include "sync_folders.hpp"
#include "tm_testsupport/server_process.hpp"
#include "tm_testsupport/temp_dir.hpp"

namespace tm_sync {
namespace {

namespace fs = std::filesystem;
using tm_client::blocking::TmClient;
using tm_platform::log::Level;
using tm_platform::log::ScopedCapture;

const std::vector<std::string> kJson = {"Content-Type: application/json"};

// A bucket with events on a server, through its REST API.
void add_bucket(const bbtest::ServerProcess& s, const std::string& id, const std::string& host,
                const std::string& events_json) {
  // The id and host are pasted into the JSON and the URL unescaped, so they must hold no quotes,
  // backslashes or characters special in a URL.
  auto made =
      s.request("POST", "/api/0/buckets/" + id,
                R"({"id":")" + id + R"(","type":"currentwindow","client":"test","hostname":")" + host + R"("})", kJson);
  // A failed ASSERT leaves only this helper, not its caller. When SetUp is the caller, GoogleTest
  // still sees the fatal failure and skips the test body.
  ASSERT_TRUE(made && made->status == 200) << (made ? made->body : "no reply");
  auto stored = s.request("POST", "/api/0/buckets/" + id + "/events", events_json, kJson);
  ASSERT_TRUE(stored && stored->status == 200) << (stored ? stored->body : "no reply");
}

// Three events. The first lasts 12.5 s from 10:00:00 and so ends exactly where the second starts;
// the fractions also check that times below a second survive the copy.
const std::string kWindowEvents =
    R"([{"timestamp":"2026-12-20T10:00:00Z","duration":12.5,"data":{"app":"Editor","title":"a.txt"}},)"
    R"({"timestamp":"2026-12-20T10:00:12.5Z","duration":0.001,"data":{"app":"Shell","title":"make"}},)"
    R"({"timestamp":"2026-12-21T08:30:00.25Z","duration":3600,"data":{"app":"Editor","title":"b.txt"}}])";
// Two events: 600 s from 09:00 ends at 09:10, where the second begins. With the three window
// events they make the 5 that the tests expect from server A.
const std::string kAfkEvents = R"([{"timestamp":"2026-12-20T09:00:00Z","duration":600,"data":{"status":"afk"}},)"
                               R"({"timestamp":"2026-12-20T09:10:00Z","duration":7200,"data":{"status":"not-afk"}}])";

// Adds up both directions, so after a pass in mode both the sum mixes events pulled from peers
// with events pushed to the staging file.
std::int64_t total_new(const SyncReport& r) {
  std::int64_t n = 0;
  for (const auto& p : r.peers)
    for (const auto& b : p.buckets) n += b.events_new;
  for (const auto& b : r.pushed) n += b.events_new;
  return n;
}

// (timestamp, duration, data) of every event, newest first, as JSON texts.
std::vector<std::string> event_texts(const TmClient& c, const std::string& bucket) {
  std::vector<std::string> out;
  auto events = c.get_events(bucket, std::nullopt, std::nullopt, std::nullopt);
  // EXPECT rather than ASSERT, because ASSERT returns without a value and would not compile in a
  // function that returns one. A failed read is reported here and yields an empty list.
  EXPECT_TRUE(events) << bucket << ": " << (events ? "" : events.error().to_string());
  if (!events) return out;
  // Each event is taken by value so that its id can be cleared. Ids belong to the store that holds
  // the event, and comparing them would tell apart copies that are otherwise equal.
  for (auto e : *events) {
    e.id.reset();
    std::string text;
    e.serialize_json(text);
    out.push_back(text);
  }
  return out;
}

// Every test gets its own fixture, hence fresh servers and folders. The servers are members of the
// derived class, so they are destroyed before the base restores the variables and removes the
// folders.
class SyncPassTest : public ::testing::Test, protected test::SyncFolders {
 protected:
  void SetUp() override {
    // The counts in the tests rest on this data: A has 5 events in two buckets, B has 1 event in
    // one. The hostnames differ because a pulled bucket is named after its source, as in
    // window_alpha-synced-from-alpha.
    add_bucket(a_, "window_alpha", "alpha", kWindowEvents);
    add_bucket(a_, "afk_alpha", "alpha", kAfkEvents);
    add_bucket(b_, "window_beta", "beta", R"([{"timestamp":"2026-12-22T10:00:00Z","duration":5,"data":{}}])");
  }

  TmClient client(const bbtest::ServerProcess& s) {
    auto c = TmClient::create("127.0.0.1", s.port(), "tm-sync", std::nullopt);
    EXPECT_TRUE(c) << c.error().to_string();
    return std::move(*c);
  }
  std::string device_id(const TmClient& c) { return c.get_info().value().device_id; }
  // SyncFolders only names this file and does not create it, so its existence means that a pass
  // wrote it.
  bool report_written() const { return fs::exists(report_file_); }
  SyncReport written_report() const {
    auto text = tm_platform::read_whole_file(report_file_);
    EXPECT_TRUE(text);
    return SyncReport::from_json(text.value_or("")).value();
  }

  bbtest::ServerProcess a_;
  bbtest::ServerProcess b_;
};

TEST_F(SyncPassTest, PushThenPullAllCopiesEveryEventOnce) {
  auto ca = client(a_), cb = client(b_);
  const std::string id_a = device_id(ca);
  // A pull leaves out the file under its own device id, so with equal ids B would skip A's file
  // and the rest of the test would mean nothing.
  ASSERT_NE(id_a, device_id(cb));

  auto pushed = push(ca);
  ASSERT_TRUE(pushed) << pushed.error();
  EXPECT_EQ(pushed->mode, SyncMode::Push);
  EXPECT_EQ(total_new(*pushed), 5);
  // push() adds a hostname level: <sync folder>/<hostname>/<device id>/sync.db. The tests that
  // call sync_run() with a path find the file at <path>/<device id>/sync.db instead.
  const fs::path staging = sync_.dir() / ca.hostname() / id_a / "sync.db";
  EXPECT_TRUE(fs::is_regular_file(staging)) << staging;

  auto pulled = pull_all(cb);
  ASSERT_TRUE(pulled) << pulled.error();
  EXPECT_EQ(pulled->mode, SyncMode::Pull);
  ASSERT_EQ(pulled->peers.size(), 1u);
  EXPECT_EQ(pulled->peers[0].outcome, PeerOutcome::imported());
  EXPECT_EQ(pulled->peers[0].device_id, id_a);
  EXPECT_EQ(pulled->peers[0].path, staging);
  EXPECT_EQ(total_new(*pulled), 5);
  EXPECT_EQ(event_texts(cb, "window_alpha-synced-from-alpha"), event_texts(ca, "window_alpha"));
  EXPECT_EQ(event_texts(cb, "afk_alpha-synced-from-alpha"), event_texts(ca, "afk_alpha"));
  // The comparisons above would also hold for two empty lists; the fixed count of 3 rules that
  // out.
  EXPECT_EQ(event_texts(cb, "window_alpha-synced-from-alpha").size(), 3u);

  // Nothing new: a second round copies nothing.
  auto pushed2 = push(ca);
  ASSERT_TRUE(pushed2) << pushed2.error();
  // All 5 events are already in the staging file, so the second push must recognise them instead
  // of adding them again.
  EXPECT_EQ(total_new(*pushed2), 0);
  auto pulled2 = pull_all(cb);
  ASSERT_TRUE(pulled2) << pulled2.error();
  EXPECT_EQ(total_new(*pulled2), 0);
  EXPECT_EQ(event_texts(cb, "window_alpha-synced-from-alpha").size(), 3u);
  // A successful pass leaves the report to its caller.
  EXPECT_FALSE(report_written());
}

TEST_F(SyncPassTest, PassOnTheFolderItselfInEachMode) {
  auto ca = client(a_), cb = client(b_);
  const std::string id_a = device_id(ca), id_b = device_id(cb);
  SyncSpec pass_spec;
  // This folder does not exist yet; the first pass has to create it.
  pass_spec.path = sync_.dir() / "flat";

  auto pushed = sync_run(ca, pass_spec, SyncMode::Push);
  ASSERT_TRUE(pushed) << pushed.error();
  EXPECT_TRUE(pushed->peers.empty());
  EXPECT_TRUE(fs::is_regular_file(pass_spec.path / id_a / "sync.db"));

  auto pulled = sync_run(cb, pass_spec, SyncMode::Pull);
  ASSERT_TRUE(pulled) << pulled.error();
  EXPECT_EQ(total_new(*pulled), 5);
  EXPECT_TRUE(pulled->pushed.empty());
  EXPECT_FALSE(fs::exists(pass_spec.path / id_b)) << "a pull alone stages nothing";

  // Both: nothing new from A, and only B's own bucket goes out.
  auto both = sync_run(cb, pass_spec, SyncMode::Both);
  ASSERT_TRUE(both) << both.error();
  EXPECT_EQ(both->mode, SyncMode::Both);
  ASSERT_EQ(both->peers.size(), 1u);
  EXPECT_EQ(both->peers[0].outcome, PeerOutcome::imported());
  // B now holds three buckets: window_beta and the two copies pulled from A. The copies must stay
  // out of B's staging file, or events would travel back to where they came from.
  ASSERT_EQ(both->pushed.size(), 1u);
  EXPECT_EQ(both->pushed[0].bucket_id, "window_beta");
  EXPECT_EQ(both->pushed[0].events_new, 1);

  // A pulls B's own bucket and not its own events back.
  auto back = sync_run(ca, pass_spec, SyncMode::Both);
  ASSERT_TRUE(back) << back.error();
  // One event pulled from window_beta plus none pushed, since A's 5 were staged by the first pass.
  EXPECT_EQ(total_new(*back), 1);
  EXPECT_EQ(event_texts(ca, "window_beta-synced-from-beta").size(), 1u);
  auto buckets = ca.get_buckets().value();
  // A's two own buckets and the copy of window_beta. A fourth would mean that A had taken back its
  // own events through B.
  EXPECT_EQ(buckets.size(), 3u);
}

TEST_F(SyncPassTest, LegacyStagingFileIsTakenOverOnce) {
  auto ca = client(a_);
  const std::string id_a = device_id(ca);
  SyncSpec pass_spec;
  pass_spec.path = sync_.dir();
  ASSERT_TRUE(sync_run(ca, pass_spec, SyncMode::Push));
  // Recreates the state to be taken over: a complete staging file that sits under the name
  // test.db, with no sync.db beside it.
  fs::rename(pass_spec.path / id_a / "sync.db", pass_spec.path / id_a / "test.db");

  // The capture starts after the first push, so the line that push logs on creating its database
  // is not counted below.
  ScopedCapture cap(Level::Info, "tm_sync::sync");
  auto again = sync_run(ca, pass_spec, SyncMode::Push);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(total_new(*again), 0) << "the legacy file's events count as pushed";
  EXPECT_FALSE(fs::exists(pass_spec.path / id_a / "test.db"));
  EXPECT_EQ(cap.sink().count("Renamed legacy staging database"), 1u);
  EXPECT_EQ(cap.sink().count("Creating new database file"), 0u);
  ASSERT_TRUE(sync_run(ca, pass_spec, SyncMode::Push));
  // The capture is still open, so a count that stays at 1 shows that the third pass found sync.db
  // and renamed nothing.
  EXPECT_EQ(cap.sink().count("Renamed legacy staging database"), 1u);
}

TEST_F(SyncPassTest, CorruptPeerFailsAloneAndAllFailingIsRecorded) {
  auto ca = client(a_), cb = client(b_);
  SyncSpec pass_spec;
  pass_spec.path = sync_.dir();
  ASSERT_TRUE(sync_run(ca, pass_spec, SyncMode::Push));
  // 8192 bytes of 'x' lack the header of an SQLite file, so the file is found as a peer but cannot
  // be read as a database.
  sync_.write("broken-device/sync.db", std::string(8192, 'x'));

  auto pulled = sync_run(cb, pass_spec, SyncMode::Pull);
  ASSERT_TRUE(pulled) << pulled.error();
  ASSERT_EQ(pulled->peers.size(), 2u);
  EXPECT_EQ(pulled->peers[0].device_id, "broken-device");
  EXPECT_EQ(pulled->peers[0].outcome.kind, PeerOutcome::Kind::Failed);
  // Only the start of the detail is compared; what follows the colon is the reason for the failed
  // open, which the test does not pin down.
  EXPECT_TRUE(pulled->peers[0].outcome.detail.starts_with("Failed to open remote db " + sync_.path() +
                                                          "/broken-device/sync.db: "))
      << pulled->peers[0].outcome.detail;
  EXPECT_EQ(pulled->peers[1].device_id, device_id(ca));
  EXPECT_EQ(pulled->peers[1].outcome, PeerOutcome::imported());
  EXPECT_EQ(total_new(*pulled), 5);
  // One failed peer beside a good one still makes a successful pass, and such a pass leaves the
  // report file alone.
  EXPECT_FALSE(report_written());

  // With only the broken file the pass fails, and records why.
  fs::remove_all(sync_.dir() / device_id(ca));
  // The broken file is now the only peer, so 1 of 1 fails and the pass itself returns an error.
  // The events pulled earlier do not change that.
  auto failed = sync_run(cb, pass_spec, SyncMode::Pull);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(
      failed.error().starts_with("all 1 discovered peers failed to open; last error: Failed to open remote db "))
      << failed.error();
  ASSERT_TRUE(report_written());
  auto report = written_report();
  ASSERT_EQ(report.peers.size(), 1u);
  EXPECT_EQ(report.peers[0].outcome.kind, PeerOutcome::Kind::Failed);
}

TEST_F(SyncPassTest, StagingFileThatCannotBeOpenedEndsThePassWithNothingWritten) {
  auto ca = client(a_);
  SyncSpec pass_spec;
  pass_spec.path = sync_.dir();
  // The unreadable file sits at A's own staging path this time, so it stops the pass itself and is
  // not counted as a failed peer.
  sync_.write(device_id(ca) + "/sync.db", std::string(8192, 'x'));
  auto r = sync_run(ca, pass_spec, SyncMode::Push);
  ASSERT_FALSE(r);
  EXPECT_TRUE(
      r.error().starts_with("Failed to open staging database " + sync_.path() + "/" + device_id(ca) + "/sync.db: "))
      << r.error();
  // No report is written for this failure, unlike a push that fails once its staging file is open.
  EXPECT_FALSE(report_written());
}

TEST_F(SyncPassTest, PushFailureIsRecordedWithOneWarning) {
  auto ca = client(a_);
  SyncSpec pass_spec;
  pass_spec.path = sync_.dir();
  // This first push creates the staging file and its events table, which the trigger below needs.
  ASSERT_TRUE(sync_run(ca, pass_spec, SyncMode::Push));
  // A staging file that refuses every new event, as a full disk would.
  {
    // Without SQLITE_OPEN_CREATE a wrong path gives an error here instead of a new, empty
    // database.
    auto conn = tm_datastore::Connection::open(sync_.path() + "/" + device_id(ca) + "/sync.db", SQLITE_OPEN_READWRITE);
    ASSERT_TRUE(conn);
    // RAISE(ABORT) makes each insert fail with this text, which the test then looks for in the
    // error of the pass.
    ASSERT_TRUE((*conn)->execute_batch(
        "CREATE TRIGGER refuse BEFORE INSERT ON events BEGIN SELECT RAISE(ABORT, 'no room left'); END;"));
  }
  // A push with nothing new inserts nothing and would never fire the trigger, so each bucket gets
  // a fresh event.
  for (const char* id : {"window_alpha", "afk_alpha"}) {
    auto added = a_.request("POST", std::string("/api/0/buckets/") + id + "/events",
                            R"([{"timestamp":"2026-12-23T10:00:00Z","duration":5,"data":{"new":true}}])", kJson);
    ASSERT_TRUE(added && added->status == 200);
  }
  auto r = sync_run(ca, pass_spec, SyncMode::Push);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("no room left"), std::string::npos) << r.error();
  ASSERT_TRUE(report_written());
  auto report = written_report();
  EXPECT_TRUE(report.pushed.empty());
  // Comparing the whole list requires exactly one warning, although both buckets have an event
  // that the trigger refuses.
  EXPECT_EQ(report.warnings, std::vector<std::string>{"push failed: " + r.error()});
}

TEST_F(SyncPassTest, SyncFolderThatCannotBeCreatedEndsThePassWithNothingWritten) {
  auto ca = client(a_);
  sync_.write("taken", "a file");
  SyncSpec pass_spec;
  // The parent "taken" is a regular file, so creating the folder fails with ENOTDIR, which is
  // error 20. Every mode needs the folder first and must give the same error.
  pass_spec.path = sync_.dir() / "taken" / "sync";
  for (auto mode : {SyncMode::Push, SyncMode::Pull, SyncMode::Both}) {
    auto r = sync_run(ca, pass_spec, mode);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Not a directory (os error 20)");
  }
  EXPECT_FALSE(report_written());

  // A missing one is created: in mode pull only the folder itself.
  pass_spec.path = sync_.dir() / "new" / "deeper";
  // Two levels are missing here, "new" and "deeper", and both are created. A pull stages nothing,
  // so the folder stays empty.
  ASSERT_TRUE(sync_run(ca, pass_spec, SyncMode::Pull));
  EXPECT_TRUE(fs::is_directory(pass_spec.path));
  EXPECT_TRUE(fs::is_empty(pass_spec.path));
}

TEST_F(SyncPassTest, PullWithNoPeerSucceedsAndSaysWhatItSaw) {
  auto cb = client(b_);
  SyncSpec pass_spec;
  pass_spec.path = sync_.dir();
  sync_.write("notes.txt", "hello");
  ScopedCapture cap(Level::Info, "tm_sync");
  auto pulled = sync_run(cb, pass_spec, SyncMode::Both);
  ASSERT_TRUE(pulled) << pulled.error();
  EXPECT_TRUE(pulled->peers.empty());
  // The zero-peers text, then every entry: the text file and the staging file this pass created.
  ASSERT_EQ(pulled->warnings.size(), 3u);
  EXPECT_EQ(pulled->warnings[0], "Found 0 remote db files to pull from " + sync_.path() +
                                     ". Zero peers in a configured sync dir is usually a layout or setup problem, "
                                     "not a no-op.");
  const std::string text = "  [unrecognised -] " + sync_.path() + "/notes.txt  -\n    not pulled: not a database";
  // The text between this start and the reason at the end is not compared.
  const std::string own = "  [own-staging  2-level] " + sync_.path() + "/" + device_id(cb) + "/sync.db  ";
  const std::string own_reason = "\n    not pulled: own device_id, excluded from pull";
  std::vector<std::string> rest(pulled->warnings.begin() + 1, pulled->warnings.end());
  // The two entries may come in either order. The swap puts the text file first so that the checks
  // below can use fixed positions; the size check above guarantees that both elements exist.
  if (rest[0] != text) std::swap(rest[0], rest[1]);
  EXPECT_EQ(rest[0], text);
  EXPECT_TRUE(rest[1].starts_with(own) && rest[1].ends_with(own_reason)) << rest[1];
  EXPECT_EQ(cap.sink().count("Pulling...", "tm_sync::sync"), 1u);
  // The push follows in mode both.
  ASSERT_EQ(pulled->pushed.size(), 1u);
  EXPECT_EQ(pulled->pushed[0].bucket_id, "window_beta");
}

TEST_F(SyncPassTest, NamedDatabaseAlone) {
  auto ca = client(a_), cb = client(b_);
  SyncSpec pass_spec;
  pass_spec.path = sync_.dir();
  ASSERT_TRUE(sync_run(ca, pass_spec, SyncMode::Push));
  ASSERT_TRUE(sync_run(cb, pass_spec, SyncMode::Push));
  // The folder holds the staging files of both devices, but with sync_db set the pass reads just
  // the named one.
  pass_spec.sync_db = sync_.dir() / device_id(ca) / "sync.db";
  auto pulled = sync_run(cb, pass_spec, SyncMode::Pull);
  ASSERT_TRUE(pulled) << pulled.error();
  ASSERT_EQ(pulled->peers.size(), 1u);
  EXPECT_EQ(pulled->peers[0].device_id, device_id(ca));
  EXPECT_EQ(total_new(*pulled), 5);

  // A named file that is missing is an error, whereas a folder in which no peer is found only
  // leads to warnings.
  pass_spec.sync_db = sync_.dir() / "gone" / "sync.db";
  auto missing = sync_run(cb, pass_spec, SyncMode::Pull);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().starts_with("Sync database " + sync_.path() + "/gone/sync.db cannot be read"))
      << missing.error();
}

TEST_F(SyncPassTest, ListShowsServerStagingAndPeers) {
  auto ca = client(a_), cb = client(b_);
  SyncSpec pass_spec;
  pass_spec.path = sync_.dir();
  ASSERT_TRUE(sync_run(ca, pass_spec, SyncMode::Push));
  // Opened after A's push, so that the list of messages holds only those of run_list().
  ScopedCapture cap(Level::Info, "tm_sync::sync");
  // run_list() is given no folder; it finds the one that the fixture put in TM_SYNC_DIR, which is
  // also where A pushed.
  auto listed = run_list(cb);
  ASSERT_TRUE(listed) << listed.error();
  auto lines = cap.sink().lines();
  std::vector<std::string> messages;
  for (const auto& l : lines) messages.push_back(l.message);
  const std::string peer = sync_.path() + "/" + device_id(ca) + "/sync.db";
  // The order is the remotes, the server of B, B's staging file and then A's. B has not pushed, so
  // the first Datastore() has no buckets below it, while the second shows A's 2 and 3 events.
  const std::vector<std::string> want = {
      "Found remotes: [\"" + peer + "\"]",
      "Buckets in " + cb.debug_string() + ":",
      " - window_beta",
      "   eventcount: 1",
      "Buckets in Datastore():",
      "Buckets in Datastore():",
      " - afk_alpha",
      "   eventcount: 2",
      " - window_alpha",
      "   eventcount: 3",
  };
  // The staging file of B is created by the listing ("Creating new database file").
  std::vector<std::string> got;
  // The creation line is dropped from the comparison; the check at the end shows that the file was
  // made.
  for (const auto& m : messages) {
    if (!m.starts_with("Creating new database file: ")) got.push_back(m);
  }
  EXPECT_EQ(got, want);
  EXPECT_TRUE(fs::is_regular_file(sync_.dir() / device_id(cb) / "sync.db"));
}

TEST_F(SyncPassTest, BucketCountsAreAskedOnlyWhenInfoIsLogged) {
  auto cb = client(b_);
  // With two buckets on B the test can see one count request per bucket, and their order.
  ASSERT_TRUE(cb.create_bucket("second_beta", "test"));
  ClientAccess server(cb);
  {
    // At level Warn the counts would be fetched for lines nobody sees, so only the bucket list may
    // be requested. This capture ends with its block, before the one at level Info begins.
    ScopedCapture cap(Level::Warn, "tm_sync::sync");
    testing::RecordingAccess recorded(server);
    ASSERT_TRUE(log_buckets(recorded));
    EXPECT_EQ(recorded.calls, std::vector<std::string>{"get_buckets"});
    EXPECT_TRUE(cap.sink().lines().empty());
  }
  ScopedCapture cap(Level::Info, "tm_sync::sync");
  testing::RecordingAccess recorded(server);
  ASSERT_TRUE(log_buckets(recorded));
  EXPECT_EQ(recorded.calls,
            (std::vector<std::string>{"get_buckets", "get_event_count second_beta", "get_event_count window_beta"}));
  EXPECT_EQ(cap.sink().count("   eventcount: "), 2u);
}

}  // namespace
}  // namespace tm_sync
