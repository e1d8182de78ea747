// Other devices' staging databases: opened read-only, checked and hardened;
// a bad one fails alone and nothing reaches the destination.
#include <sqlite3.h>

#include <cstdio>
#include <filesystem>

#include <gtest/gtest.h>

#include "store_support.hpp"
#include "bucket_copy.hpp"

namespace tm_sync {
namespace {

using namespace tm_sync::testing;
using tm_models::Event;
using tm_models::Json;
using tm_models::Span;

void run_sql(const std::string& path, const std::string& sql) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  sqlite3_busy_timeout(db, 10000);  // the closed store's worker may still be letting go
  char* err = nullptr;
  int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err);
  std::string msg = err ? err : "";
  sqlite3_free(err);
  sqlite3_close(db);
  ASSERT_EQ(rc, SQLITE_OK) << msg;
}

class PeerTest : public ::testing::Test {
 protected:
  PeerTest() : peer_path(dir.file("peer.db")), dst(dir.file("dst.db")) {
    Store peer(peer_path);
    peer.add_bucket(bucket("w", "host-b"));
    std::vector<Event> events;
    const auto base = at("2024-04-01T00:00:00Z");
    for (int i = 0; i < 3000; ++i)
      events.push_back(event(*base.checked_add(Span::seconds(60 * i)), Span::seconds(30), {{"title", std::string(200, 'x')}}));
    peer.add("w", events);
  }

  // Opens the peer as a pass does and pulls it; the error text of either step.
  std::optional<std::string> pull_error() {
    auto ds = tm_datastore::Datastore::open_readonly_checked(peer_path);
    if (!ds) return ds.error().diagnostic();
    DatastoreAccess peer(*ds);
    auto r = sync_datastores(peer, dst.access, false, std::nullopt, SyncSpec{}, std::string("dev-b"));
    ds->close();
    if (!r) return r.error();
    return std::nullopt;
  }
  void expect_nothing_written() {
    auto buckets = dst.ds.get_buckets();
    ASSERT_TRUE(buckets.has_value());
    for (const auto& [id, b] : *buckets) EXPECT_EQ(dst.count(id), 0) << id;
  }

  ScratchDir dir;
  std::string peer_path;
  Store dst;
};

TEST_F(PeerTest, GoodPeerIsPulledWithoutTouchingItsFile) {
  auto size = std::filesystem::file_size(peer_path);
  EXPECT_EQ(pull_error(), std::nullopt);
  EXPECT_EQ(dst.count("w-synced-from-host-b"), 3000);
  EXPECT_EQ(std::filesystem::file_size(peer_path), size);
  EXPECT_FALSE(std::filesystem::exists(peer_path + "-shm"));
}

TEST_F(PeerTest, SchemaVersionsOutsideFourToSixAreRefused) {
  for (int version : {3, 7}) {
    run_sql(peer_path, "PRAGMA user_version = " + std::to_string(version));
    EXPECT_EQ(pull_error(),
              "OldDbVersion(\"Tried to open a database with an incompatible database version! Database has version " +
                  std::to_string(version) + " while the supported versions are 4..=6\")");
    expect_nothing_written();
  }
}

TEST_F(PeerTest, MissingFileIsRefusedAndNotCreated) {
  std::string missing = dir.file("none.db");
  auto ds = tm_datastore::Datastore::open_readonly_checked(missing);
  ASSERT_FALSE(ds.has_value());
  EXPECT_TRUE(ds.error().text.starts_with("read-only open failed for " + missing + ": ")) << ds.error().text;
  EXPECT_FALSE(std::filesystem::exists(missing));
}

TEST_F(PeerTest, TruncatedPeerFailsAloneAndWritesNothing) {
  std::filesystem::resize_file(peer_path, std::filesystem::file_size(peer_path) / 2);
  auto error = pull_error();
  ASSERT_TRUE(error.has_value());
  EXPECT_NE(error->find("malformed"), std::string::npos) << *error;
  expect_nothing_written();
  // The destination still works.
  EXPECT_TRUE(dst.ds.get_buckets().has_value());
}

TEST_F(PeerTest, CorruptPagesFailThePeerAloneAndWriteNothing) {
  // Garbage over the middle of the file: the header and schema read fine,
  // the event pages do not.
  {
    auto size = std::filesystem::file_size(peer_path);
    std::FILE* f = std::fopen(peer_path.c_str(), "r+b");
    ASSERT_NE(f, nullptr);
    std::fseek(f, static_cast<long>(size / 3), SEEK_SET);
    std::string junk(size / 3, '\x5a');
    std::fwrite(junk.data(), 1, junk.size(), f);
    std::fclose(f);
  }
  auto error = pull_error();
  ASSERT_TRUE(error.has_value());
  EXPECT_NE(error->find("malformed"), std::string::npos) << *error;
  expect_nothing_written();
  EXPECT_TRUE(dst.ds.get_buckets().has_value());
}

TEST_F(PeerTest, SchemaCallingUnsafeFunctionsFailsAloneAndWritesNothing) {
  // A view in place of the events table that runs a function the schema of
  // an outside file may not call.
  run_sql(peer_path,
          "ALTER TABLE events RENAME TO raw_events;"
          "CREATE VIEW events AS SELECT id, bucketrow, starttime, endtime, json(data) AS data FROM raw_events;");
  auto error = pull_error();
  ASSERT_TRUE(error.has_value());
  EXPECT_NE(error->find("unsafe use of json()"), std::string::npos) << *error;
  expect_nothing_written();
}

}  // namespace
}  // namespace tm_sync
