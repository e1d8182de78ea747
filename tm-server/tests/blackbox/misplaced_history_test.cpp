// The real tm-server binary on a machine where an older release left its
// history under the roaming folder: the migration at start-up, and two
// servers started together on the same folders.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "tm_testsupport/server_process.hpp"
#include "instance.hpp"
#include "tm_datastore/sqlite.hpp"
#include "tm_platform/file_lock.hpp"

namespace bbtest {
namespace {

namespace fs = std::filesystem;

// Builds a real SQLite store with bucket "win" and the given number of events. The ASSERT macros
// return only from this helper, so a caller carries on after a failed setup and fails later on its
// event count.
void make_db(const fs::path& file, int events) {
  fs::create_directories(file.parent_path());
  auto c = tm_datastore::Connection::open(file.string(), tm_datastore::kOpenReadWrite | tm_datastore::kOpenCreate);
  ASSERT_TRUE(c.has_value());
  auto inst = tm_datastore::DatastoreInstance::migrate(**c, true);
  ASSERT_TRUE(inst.has_value());
  tm_models::Bucket b;
  b.id = "win";
  b._type = "currentwindow";
  b.client = "test";
  b.hostname = "host";
  ASSERT_TRUE(inst->create_bucket(**c, b).has_value());
  std::vector<tm_models::Event> evs;
  for (int i = 0; i < events; ++i) {
    tm_models::Event e;
    // 1'704'067'200 is 2024-01-01T00:00:00Z. The events follow one another without gaps, so with
    // 25 of them the last starts at 00:00:24.
    e.timestamp = tm_models::Instant::from_unix_seconds_unchecked(1'704'067'200 + i);
    e.duration = tm_models::Span::seconds(1);
    e.data = tm_models::Json{{"n", i}};
    evs.push_back(e);
  }
  // One explicit transaction surrounds the whole insert, so the events become durable together at
  // COMMIT.
  ASSERT_TRUE((*c)->execute_batch("BEGIN").has_value());
  ASSERT_TRUE(inst->insert_events(**c, "win", evs).has_value());
  ASSERT_TRUE((*c)->execute_batch("COMMIT").has_value());
}

// Gives -1 when the file cannot be opened or queried, so a missing database is told apart from one
// with 0 events. Opening read-only also means that the check itself cannot create the file it
// looks for.
long long count_events(const fs::path& file) {
  auto c = tm_datastore::Connection::open(file.string(), tm_datastore::kOpenReadOnly);
  if (!c) return -1;
  auto n = (*c)->query_i64("SELECT count(*) FROM events");
  return n ? *n : -1;
}

// The search resumes one character after the last hit, so overlapping matches would count too.
std::size_t occurrences(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto p = text.find(needle); p != std::string::npos; p = text.find(needle, p + 1)) ++n;
  return n;
}

// Looks only at direct children, files and folders alike, and matches any part of the name. A
// missing folder throws instead of counting as 0.
std::size_t entries_with(const fs::path& folder, const std::string& needle) {
  std::size_t n = 0;
  for (const auto& e : fs::directory_iterator(folder))
    if (e.path().filename().string().find(needle) != std::string::npos) ++n;
  return n;
}

// Both folders of the default profile under one shared temporary folder.
struct Machine {
  TempDir dir;
  fs::path local() const { return fs::path(dir.path()) / "data"; }
  fs::path roaming() const { return fs::path(dir.path()) / "config"; }
  // The same relative path under two different roots: data() is where the server should end up,
  // twin() is where the older history lies.
  fs::path data() const { return local() / "timora" / "tm-server-next"; }
  fs::path twin() const { return roaming() / "timora" / "tm-server-next"; }
  // Calls on one Machine give the same two folders, which is how two servers come to compete for
  // one migration. Pass false for wait when the server cannot become ready yet, for example while
  // the test holds the migration lock.
  Options options(bool wait) const {
    Options o;
    o.env = {{"XDG_DATA_HOME", local().string()}, {"XDG_CONFIG_HOME", roaming().string()}};
    o.wait_ready = wait;
    return o;
  }
};

// For servers started with wait_ready off. No reply and a status other than 200 both mean "not
// yet"; only the deadline turns them into false.
bool wait_ready(const ServerProcess& s) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline) {
    auto r = s.request("GET", "/api/0/info");
    if (r && r->status == 200) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

TEST(MisplacedHistory, ServerMigratesTheRoamingTwinAndOpensIt) {
  Machine m;
  make_db(m.twin() / "sqlite.db", 25);
  // The destination folder exists already but holds no database, so the migration has to cope with
  // a folder in its place. The recovery-pending entry checked at the end belongs to this case.
  fs::create_directories(m.data());
  std::string log;
  {
    ServerProcess s(m.options(true));
    ASSERT_TRUE(s.ready()) << s.out() << s.err();
    EXPECT_EQ(s.stop(), 0);
    // Read after stop(), so the log also holds what was written during shutdown.
    log = s.out() + s.err();
  }
  // The searched text ends before the path of the kept original, because the test fixes only the
  // beginning of that folder's name.
  EXPECT_EQ(occurrences(log, "Migrated " + m.twin().string() + " (written by Timora v0.14.0) to " + m.data().string() +
                                 "; the original is kept at "),
            1u)
      << log;
  EXPECT_NE(log.find("Using DB at path \"" + (m.data() / "sqlite.db").string() + "\""), std::string::npos) << log;
  EXPECT_EQ(count_events(m.data() / "sqlite.db"), 25);
  EXPECT_TRUE(fs::is_regular_file(m.data() / ".windows-recovery-selected"));
  // The original stays under the roaming root with a new name; it is neither deleted nor left at
  // its old path.
  EXPECT_EQ(entries_with(m.roaming() / "timora", "tm-server-next.migrated-"), 1u);
  EXPECT_EQ(entries_with(m.local() / "timora", "tm-server-next.recovery-pending-"), 1u);
}

TEST(MisplacedHistory, TwoServersStartedTogetherMigrateOnce) {
  Machine m;
  make_db(m.twin() / "sqlite.db", 40);
  // A large file keeps the first migration busy while the second server starts.
  {
    std::string big(40'000'000, 'x');
    FILE* f = std::fopen((m.twin() / "big.bin").c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fwrite(big.data(), 1, big.size(), f);
    std::fclose(f);
  }
  // The test holds the migration lock until both servers wait for it, so the
  // race is the same however the machine schedules their starts.
  fs::create_directories(m.data().parent_path());
  // The lock file lies beside the data folder, not in it, so only the parent folder has to exist
  // beforehand.
  auto held = tm_platform::FileLock::open(m.data().parent_path() / "tm-server-next.migration-lock");
  ASSERT_TRUE(held.has_value());
  auto taken = held->try_lock();
  // Two things can go wrong: the call fails, or it works but reports that the lock was not
  // obtained.
  ASSERT_TRUE(taken.has_value() && *taken);
  const std::string waiting = "Waiting for another process to finish migrating " + m.data().string();
  std::string log;
  {
    // Both resolve the same folders; only one may keep the database open for
    // writing, so the second one writes its events elsewhere.
    ServerProcess a(m.options(false));
    Options ob = m.options(false);
    ob.args = {"--dbpath", (fs::path(m.dir.path()) / "second.db").string()};
    ServerProcess b(ob);
    // Running out of time only ends the loop. The count of two waiting lines further down then
    // reports the failure.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline &&
           (occurrences(a.out() + a.err(), waiting) == 0 || occurrences(b.out() + b.err(), waiting) == 0))
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // Assigning an error destroys the FileLock inside and so releases it. This must come before
    // wait_ready, since neither server gets past the migration while the test holds the lock.
    held = std::unexpected(std::error_code());  // lets both go
    ASSERT_TRUE(wait_ready(a)) << a.out() << a.err();
    ASSERT_TRUE(wait_ready(b)) << b.out() << b.err();
    EXPECT_EQ(a.stop(), 0) << a.out() << a.err();
    EXPECT_EQ(b.stop(), 0) << b.out() << b.err();
    log = a.out() + a.err() + b.out() + b.err();
  }
  EXPECT_EQ(occurrences(log, "Migrated " + m.twin().string()), 1u) << log;
  EXPECT_EQ(occurrences(log, waiting), 2u) << log;
  // Whichever server gets the lock second must find the work done and say so; the test does not
  // care which one that is.
  EXPECT_EQ(occurrences(log, "already migrated by another process"), 1u) << log;
  EXPECT_EQ(count_events(m.data() / "sqlite.db"), 40);
  EXPECT_EQ(fs::file_size(m.data() / "big.bin"), 40'000'000u);
  EXPECT_EQ(entries_with(m.roaming() / "timora", "tm-server-next.migrated-"), 1u);
  // No working folder of an unfinished copy may remain beside the data folder.
  EXPECT_EQ(entries_with(m.local() / "timora", ".migrating-"), 0u);
}

}  // namespace
}  // namespace bbtest
