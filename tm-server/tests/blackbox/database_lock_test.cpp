// One server per database file, however the path names it, and a database
// that another program keeps locked stops the start with the reason instead
// of a server that never listens.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "tm_datastore/sqlite.hpp"
#include "tm_testsupport/server_process.hpp"

namespace bbtest {
namespace {

namespace fs = std::filesystem;
// Sets a starting server against a database file that is already in use and expects it to exit
// with status 1 and print the reason on standard output. The holder must be in place before the
// contender starts: in one test it is a running server, in the other an SQLite connection opened
// by the test itself. Contenders run with wait_ready off, because they are meant to exit rather
// than listen, and wait() then gives their exit status.
const std::vector<std::string> kJson = {"Content-Type: application/json"};

TEST(DatabaseLock, EveryOtherNameOfTheDatabaseFileMeetsTheRunningServer) {
  TempDir dir;
  // The sub folder is there only for the dot-dot case: data/sub/../sqlite.db resolves only if
  // data/sub exists.
  fs::create_directories(dir.dir() / "data" / "sub");
  const std::string db = (dir.dir() / "data" / "sqlite.db").string();
  Options first_options;
  first_options.args = {"--dbpath", db};
  ServerProcess first(first_options);
  ASSERT_TRUE(first.ready()) << first.err();
  auto created = first.request("POST", "/api/0/buckets/b", R"({"id":"b","type":"t","client":"c","hostname":"h"})", kJson);
  ASSERT_TRUE(created && created->status == 200);
  fs::create_symlink(db, dir.dir() / "link.db");
  // A hard link needs an existing file, so the links are made after the first server has created
  // the database. Unlike the symbolic link, it has no target to follow: only the file's identity
  // ties it to the first name.
  fs::create_hard_link(db, dir.dir() / "hard.db");

  struct Case {
    const char* name;
    std::string dbpath;
    std::string cwd;
  };
  const Case cases[] = {
      {"symbolic link", (dir.dir() / "link.db").string(), ""},
      {"hard link", (dir.dir() / "hard.db").string(), ""},
      {"dot-dot", (dir.dir() / "data" / "sub" / ".." / "sqlite.db").string(), ""},
      {"relative path", "data/sqlite.db", dir.path()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Options o;
    o.args = {"--dbpath", c.dbpath};
    // Empty for the absolute paths; the relative data/sqlite.db names the same file only when the
    // process starts in the temporary folder.
    o.cwd = c.cwd;
    o.wait_ready = false;
    ServerProcess second(o);
    EXPECT_EQ(second.wait(std::chrono::seconds(20)), 1);
    EXPECT_NE(second.out().find("Another tm-server is already using the database"), std::string::npos)
        << second.out() << second.err();
  }
  // The first one never noticed.
  auto hb = first.request("POST", "/api/0/buckets/b/heartbeat?pulsetime=5",
                          R"({"timestamp":"2024-01-01T10:00:00Z","duration":0,"data":{}})", kJson);
  ASSERT_TRUE(hb);
  EXPECT_EQ(hb->status, 200);
}

TEST(DatabaseLock, ADatabaseThatStaysLockedEndsTheStartWithTheReason) {
  TempDir dir;
  const std::string db = dir.file("sqlite.db");
  auto holder = tm_datastore::Connection::open(db, tm_datastore::kOpenReadWrite | tm_datastore::kOpenCreate);
  ASSERT_TRUE(holder.has_value());
  // BEGIN IMMEDIATE takes the write lock at once, and with no COMMIT it stays held for as long as
  // the holder is open, which is to the end of the test.
  ASSERT_TRUE((*holder)->execute_batch("CREATE TABLE other(x); BEGIN IMMEDIATE; INSERT INTO other VALUES (1);"));
  Options o;
  o.args = {"--dbpath", db};
  o.env = {{"TM_DB_BUSY_WAIT_MS", "200"}};  // the bound, short for the test
  o.wait_ready = false;
  ServerProcess s(o);
  EXPECT_EQ(s.wait(std::chrono::seconds(20)), 1);
  EXPECT_NE(s.out().find("stayed locked by another program"), std::string::npos) << s.out() << s.err();
  EXPECT_NE(s.out().find("database is locked"), std::string::npos) << s.out();
  EXPECT_FALSE(s.ready());
}

}  // namespace
}  // namespace bbtest
