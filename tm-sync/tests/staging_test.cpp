// The own staging database with the move of a legacy "test.db", and the
// opening of peers' databases.
#include <sqlite3.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "staging.hpp"
#include "tm_datastore/sqlite.hpp"
#include "tm_platform/log.hpp"
#include "tm_testsupport/temp_dir.hpp"

namespace tm_sync {
namespace {

namespace fs = std::filesystem;
using tm_datastore::Datastore;
using tm_platform::log::Level;
using tm_platform::log::ScopedCapture;
using tm_testsupport::TempDir;

// Becomes a folder name: the staging file lies at this id below the given root, as "sync.db". At
// 36 characters it is within the 64 that open_staging_db accepts.
const std::string kDevice = "0b7e0f52-5a3c-4b61-9d0e-3f2a8c1d4e55";

tm_models::Bucket bucket(const std::string& id) {
  tm_models::Bucket b;
  b.id = id;
  b._type = "currentwindow";
  b.client = "test";
  b.hostname = "laptop";
  return b;
}

// A closed database file holding one bucket of that id.
void make_db(const fs::path& path, const std::string& bucket_id) {
  fs::create_directories(path.parent_path());
  auto ds = Datastore::open(path.string());
  // A fatal gtest assertion returns only from the function it stands in, and that function must
  // return void. A failure here therefore marks the test as failed but does not end the calling
  // test body.
  ASSERT_TRUE(ds.create_bucket(bucket(bucket_id)));
  ds.close();
  // The worker's last act, after close() has its answer, is to let go of the
  // file, which removes the write-ahead log; wait for it, so that a log seen
  // later is the later opener's.
  const fs::path wal = path.string() + "-wal";
  // Polls up to 5000 times with a sleep of 1 ms, so at least five seconds pass before the
  // assertion below reports a log that is still there.
  for (int i = 0; i < 5000 && fs::exists(wal); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_FALSE(fs::exists(wal));
}

// A failed listing is recorded as a test failure and gives an empty list.
std::vector<std::string> bucket_ids(const Datastore& ds) {
  std::vector<std::string> out;
  auto map = ds.get_buckets();
  EXPECT_TRUE(map);
  if (map) {
    for (const auto& [id, b] : *map) out.push_back(id);
  }
  return out;
}

TEST(StagingDb, CreatesFoldersAndANewFile) {
  TempDir t;
  // Three missing levels, to which open_staging_db adds the device folder, so creation has to be
  // recursive.
  fs::path path = t.dir() / "not/yet/there";
  ScopedCapture cap(Level::Trace, "tm_sync");
  auto ds = open_staging_db(path, kDevice);
  ASSERT_TRUE(ds) << ds.error();
  EXPECT_TRUE(bucket_ids(*ds).empty());
  ds->close();
  EXPECT_TRUE(fs::is_regular_file(path / kDevice / "sync.db"));
  EXPECT_EQ(cap.sink().count("Creating new database file: " + (path / kDevice / "sync.db").string()), 1u);
}

TEST(StagingDb, LegacyTestDbMovesOnceWithItsSideFiles) {
  TempDir t;
  fs::path dev = t.dir() / kDevice;
  make_db(dev / "test.db", "from-legacy");
  // make_db has waited until its own log was gone, so this empty file is the test's stand-alone
  // side file. It has no content to replay and serves only to show that the old name disappears
  // with the database.
  t.write(kDevice + "/test.db-wal", "");
  {
    ScopedCapture cap(Level::Trace, "tm_sync");
    auto ds = open_staging_db(t.dir(), kDevice);
    ASSERT_TRUE(ds) << ds.error();
    EXPECT_EQ(bucket_ids(*ds), std::vector<std::string>{"from-legacy"});
    ds->close();
    auto lines = cap.sink().lines();
    // Captured at Trace, the move is the single line logged. There is no "Creating new database
    // file" line, because the renamed file already exists when the database is opened.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, Level::Info);
    EXPECT_EQ(lines[0].message,
              "Renamed legacy staging database " + (dev / "test.db").string() + " to " + (dev / "sync.db").string());
  }
  EXPECT_FALSE(fs::exists(dev / "test.db"));
  EXPECT_FALSE(fs::exists(dev / "test.db-wal"));
  EXPECT_TRUE(fs::exists(dev / "sync.db"));
  // A second open finds nothing left to move.
  ScopedCapture cap(Level::Trace, "tm_sync");
  auto again = open_staging_db(t.dir(), kDevice);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(bucket_ids(*again), std::vector<std::string>{"from-legacy"});
  again->close();
  // Silence at Trace level shows that the second open neither renamed nor created anything.
  EXPECT_TRUE(cap.sink().lines().empty());
}

TEST(StagingDb, BothFilesAreLeftAloneWithWarnings) {
  struct Case {
    std::size_t legacy_padding;  // bytes appended after the legacy database
    std::size_t warnings;
  };
  // The first case has two databases built alike, so only the warning about both files is due. The
  // second makes test.db 1 << 20, that is 1048576, bytes longer, which adds the warning about its
  // size.
  for (const auto& c : {Case{0, 1}, Case{1 << 20, 2}}) {
    TempDir t;
    fs::path dev = t.dir() / kDevice;
    make_db(dev / "sync.db", "current");
    make_db(dev / "test.db", "legacy");
    if (c.legacy_padding) fs::resize_file(dev / "test.db", fs::file_size(dev / "test.db") + c.legacy_padding);
    ScopedCapture cap(Level::Warn, "tm_sync");
    auto ds = open_staging_db(t.dir(), kDevice);
    ASSERT_TRUE(ds) << ds.error();
    // The content comes from sync.db even when test.db is the larger file: size affects the
    // warnings, not the choice.
    EXPECT_EQ(bucket_ids(*ds), std::vector<std::string>{"current"});
    ds->close();
    EXPECT_TRUE(fs::exists(dev / "test.db"));
    EXPECT_EQ(cap.sink().lines().size(), c.warnings);
    EXPECT_EQ(cap.sink().count("Both " + (dev / "sync.db").string() + " and " + (dev / "test.db").string() +
                               " exist; using sync.db and leaving test.db and its sidecars untouched"),
              1u);
    // Gives 0 for the unpadded case and 1 for the padded one.
    EXPECT_EQ(cap.sink().count("test.db is larger than sync.db ("), c.warnings - 1);
  }
}

TEST(StagingDb, OrphanedLegacySideFileIsOnlyReported) {
  TempDir t;
  fs::path dev = t.dir() / kDevice;
  make_db(dev / "sync.db", "current");
  // A side file without its test.db. It must not be moved beside the existing sync.db, since it
  // does not belong to that database.
  t.write(kDevice + "/test.db-shm", "x");
  ScopedCapture cap(Level::Warn, "tm_sync");
  auto ds = open_staging_db(t.dir(), kDevice);
  ASSERT_TRUE(ds) << ds.error();
  ds->close();
  EXPECT_TRUE(fs::exists(dev / "test.db-shm"));
  EXPECT_EQ(cap.sink().count("Found orphaned " + (dev / "test.db-shm").string() + " while " +
                             (dev / "sync.db").string() + " exists; leaving it untouched for manual inspection"),
            1u);
}

TEST(StagingDb, RefusesDeviceIdsThatAreNotOnePlainName) {
  TempDir t;
  // The last entry is one character over the limit: 65 are refused here, and 64 are accepted at
  // the end of the test. The others cover path separators, the special folder names, the empty id,
  // a space and a line break.
  const std::vector<std::string> ids = {"../x", "", "a/b", ".", "..", "x y", "line\nbreak", std::string(65, 'a')};
  for (const auto& id : ids) {
    auto ds = open_staging_db(t.dir(), id);
    ASSERT_FALSE(ds) << id;
    EXPECT_TRUE(ds.error().starts_with("Refusing device_id \"")) << ds.error();
  }
  // Has to come before the accepted id below, which creates a folder. Empty here means that no
  // refused id left anything behind.
  EXPECT_TRUE(fs::is_empty(t.dir()));
  EXPECT_TRUE(open_staging_db(t.dir(), std::string(64, 'a')).has_value());
}

TEST(StagingDb, FileInPlaceOfTheFolderFails) {
  TempDir t;
  t.write("sync", "not a folder");
  auto ds = open_staging_db(t.dir() / "sync", kDevice);
  ASSERT_FALSE(ds);
  // Error 20 is ENOTDIR on Linux, so the system's own error reaches the caller.
  EXPECT_EQ(ds.error(), "Not a directory (os error 20)");
}

// open_peer_db has three outcomes: a Datastore, a PeerIncompatible that still counts as success,
// and an error. The parts below produce each in turn.
TEST(PeerDb, OpenedIncompatibleOrFailed) {
  TempDir t;
  make_db(t.dir() / "good.db", "b");
  auto good = open_peer_db(t.dir() / "good.db");
  ASSERT_TRUE(good) << good.error();
  ASSERT_TRUE(std::holds_alternative<Datastore>(*good));
  EXPECT_EQ(bucket_ids(std::get<Datastore>(*good)), std::vector<std::string>{"b"});
  std::get<Datastore>(*good).close();
  // Checked right after close(), with no waiting loop as in make_db, so opening a peer's file must
  // not leave a write-ahead log beside it.
  EXPECT_FALSE(fs::exists(t.dir() / "good.db-wal"));

  {
    auto conn = tm_datastore::Connection::open(t.file("v3.db"), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    ASSERT_TRUE(conn);
    ASSERT_TRUE((*conn)->execute_batch("CREATE TABLE buckets(id INTEGER PRIMARY KEY); PRAGMA user_version=3;"));
  }
  ScopedCapture cap(Level::Warn, "tm_sync");
  auto old = open_peer_db(t.dir() / "v3.db");
  ASSERT_TRUE(old) << old.error();
  ASSERT_TRUE(std::holds_alternative<PeerIncompatible>(*old));
  const std::string msg = std::get<PeerIncompatible>(*old).message;
  EXPECT_TRUE(msg.starts_with("Tried to open a database with an incompatible database version! Database has version 3"))
      << msg;
  EXPECT_EQ(cap.sink().count("Skipping peer db " + t.file("v3.db") + ": " + msg), 1u);

  // A valid SQLite file begins with a fixed header string. These 4096 letters do not, so this is
  // an error and not an incompatible version.
  t.write("notes.db", std::string(4096, 'n'));
  auto bad = open_peer_db(t.dir() / "notes.db");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().starts_with("Failed to open remote db " + t.file("notes.db") + ": InternalError(\""))
      << bad.error();

  // The byte 0xff cannot occur in UTF-8. No such file is created, as the path itself is what gets
  // refused.
  auto odd = open_peer_db(t.dir() / "bad\xff.db");
  ASSERT_FALSE(odd);
  EXPECT_TRUE(odd.error().starts_with("Sync database path is not valid UTF-8: ")) << odd.error();
}

}  // namespace
}  // namespace tm_sync
