#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include "staging_support.hpp"
#include "test_support.hpp"
#include "worker.hpp"
#include "tm_platform/fatal.hpp"
#include "tm_platform/log.hpp"
#include "tm_platform/staging_file.hpp"
#include "tm_testsupport/thread_names.hpp"

namespace tm_datastore {
namespace {

using namespace tm_datastore::testing;
using namespace std::chrono_literals;
using tm_models::Event;
using tm_models::Json;
using tm_models::timestamp_text;
using tm_platform::log::ScopedCapture;

// Committed rows as another connection sees them.
std::int64_t committed_events(const std::string& path) { return count_rows(path, "SELECT count(*) FROM events"); }

class Worker : public ::testing::Test {
 protected:
  void SetUp() override {
    path = dir.file("sqlite.db");
    clock = std::make_shared<ManualClock>();
    ds.emplace(Datastore::open(path, {}, clock));
    ok(ds->create_bucket(bucket("b")));
  }
  void TearDown() override {
    if (ds) close_and_wait(*ds);
  }
  void insert_one(int i, const std::string& id = "b") {
    ok(ds->insert_events(id, {event("2024-01-01T10:00:00Z", 1, Json::object({{"i", i}}))}));
  }
  // A request that is served only after any commit the previous one caused.
  void settle() { ok(ds->get_buckets()); }

  TempDir dir;
  std::string path;
  std::shared_ptr<ManualClock> clock;
  std::optional<Datastore> ds;
};

// A clock that, once armed, takes the database's write lock on its next read
// that can get it (the worker reads the clock right after a commit, before
// its next BEGIN), and gives it back when the worker sleeps before retrying.
class LockingClock final : public Clock {
 public:
  explicit LockingClock(std::string path) : path_(std::move(path)) {}
  std::int64_t now_nanos() const override {
    std::lock_guard lock(mu_);
    if (armed_ && !holder_) {
      auto c = Connection::open(path_, SQLITE_OPEN_READWRITE);
      if (c && (*c)->execute_batch("BEGIN IMMEDIATE")) {
        holder_ = std::move(*c);
        armed_ = false;
      }
    }
    return now_;
  }
  void sleep_for(std::chrono::nanoseconds d) const override {
    std::lock_guard lock(mu_);
    sleeps_.push_back(d);
    now_ += d.count();
    if (holder_) {
      (void)holder_->execute_batch("ROLLBACK");
      holder_.reset();
    }
  }
  void arm() {
    std::lock_guard lock(mu_);
    armed_ = true;
  }
  std::vector<std::chrono::nanoseconds> sleeps() const {
    std::lock_guard lock(mu_);
    return sleeps_;
  }

 private:
  std::string path_;
  mutable std::mutex mu_;
  mutable bool armed_ = false;
  mutable std::unique_ptr<Connection> holder_;
  mutable std::int64_t now_ = 1'000'000'000'000;
  mutable std::vector<std::chrono::nanoseconds> sleeps_;
};

TEST(WorkerRetry, ABeginThatFailsIsRetriedAfterASleepOnTheClock) {
  TempDir dir;
  std::string path = dir.file("sqlite.db");
  auto clock = std::make_shared<LockingClock>(path);
  ScopedCapture cap;
  // A short busy time-out: the failed BEGIN need not wait out the default.
  LegacyImportOptions options;
  options.busy_timeout = 20ms;
  Datastore ds = Datastore::open(path, options, clock);
  ok(ds.create_bucket(bucket("b")));
  clock->arm();
  // The commit lets the clock take the lock; the next BEGIN fails once the
  // busy timeout runs out, and succeeds after the sleep.
  ok(ds.force_commit());
  ok(ds.insert_events("b", {event("2024-01-01T10:00:00Z", 1)}));
  ok(ds.force_commit());
  EXPECT_EQ(clock->sleeps(), std::vector<std::chrono::nanoseconds>{std::chrono::seconds(1)});
  EXPECT_EQ(cap.sink().count("Unable to start transaction!"), 1u);
  EXPECT_EQ(committed_events(path), 1);
  close_and_wait(ds);
}

// Every connection opened while this lives is kept in rollback-journal mode
// (its journal_mode pragma is ignored, as on a file system that refuses WAL),
// where a reader's shared lock makes the writer's COMMIT fail with "database
// is locked" and leave the transaction open. Once armed, `action` runs when a
// read-write connection prepares its second COMMIT from then on.
class RollbackJournalConnections {
 public:
  RollbackJournalConnections() {
    current_ = this;
    sqlite3_auto_extension(reinterpret_cast<void (*)()>(&RollbackJournalConnections::install));
  }
  ~RollbackJournalConnections() {
    sqlite3_cancel_auto_extension(reinterpret_cast<void (*)()>(&RollbackJournalConnections::install));
    current_ = nullptr;
  }
  void arm(std::function<void()> action) {
    std::lock_guard lock(mu_);
    commits_ = 0;
    action_ = std::move(action);
  }
  int commits_since_armed() const {
    std::lock_guard lock(mu_);
    return commits_;
  }

 private:
  static int install(sqlite3* db, char**, const void*) {
    sqlite3_set_authorizer(db, &RollbackJournalConnections::authorize,
                           sqlite3_db_readonly(db, "main") == 0 ? current_ : nullptr);
    return SQLITE_OK;
  }
  static int authorize(void* self, int action, const char* a1, const char*, const char*, const char*) {
    if (action == SQLITE_PRAGMA && a1 && std::string_view(a1) == "journal_mode") return SQLITE_IGNORE;
    if (self && action == SQLITE_TRANSACTION && a1 && std::string_view(a1) == "COMMIT")
      static_cast<RollbackJournalConnections*>(self)->on_commit();
    return SQLITE_OK;
  }
  void on_commit() {
    std::function<void()> action;
    {
      std::lock_guard lock(mu_);
      if (!action_ || ++commits_ != 2) return;
      action = std::move(action_);
    }
    action();
  }

  static inline RollbackJournalConnections* current_ = nullptr;
  mutable std::mutex mu_;
  int commits_ = 0;
  std::function<void()> action_;
};

// The first COMMIT of the batch finds a reader's lock and leaves the
// transaction open; the reader lets go before the retry, which commits: the
// held write is answered with its result and the batching goes on.
TEST(WorkerRetry, ACommitThatSucceedsOnItsRetryCountsAsCommitted) {
  TempDir dir;
  std::string path = dir.file("sqlite.db");
  RollbackJournalConnections journal;
  ScopedCapture cap;
  LegacyImportOptions options;
  options.busy_timeout = 300ms;  // what the first COMMIT waits for the reader
  Datastore ds = Datastore::open(path, options, std::make_shared<ManualClock>());
  ok(ds.create_bucket(bucket("b")));
  ASSERT_EQ(cap.sink().count("Failed to enable WAL"), 1u);
  // The integrity check's read lock must not be the one the COMMIT meets.
  for (int i = 0; i < 5000 && cap.sink().count("Database integrity check") == 0; ++i)
    std::this_thread::sleep_for(1ms);

  auto reader = raw(path, true);
  ASSERT_TRUE(reader->execute_batch("BEGIN").has_value());
  ASSERT_TRUE(reader->query_i64("SELECT count(*) FROM events").has_value());  // holds its shared lock
  journal.arm([&] { ASSERT_TRUE(reader->execute_batch("ROLLBACK").has_value()); });
  ok(ds.insert_events("b", {event("2024-01-01T10:00:00Z", 1)}));
  auto held = ds.force_commit();
  EXPECT_TRUE(held.has_value()) << held.error().diagnostic();
  EXPECT_EQ(journal.commits_since_armed(), 2);  // the first one did fail
  EXPECT_EQ(cap.sink().count("Failed to commit datastore transaction"), 0u);
  EXPECT_EQ(committed_events(path), 1);
  // Not the mode of a failed commit: the next write waits in its batch.
  ok(ds.insert_events("b", {event("2024-01-01T11:00:00Z", 1)}));
  ok(ds.get_buckets());
  EXPECT_EQ(committed_events(path), 1);
  close_and_wait(ds);
  EXPECT_EQ(committed_events(path), 2);
}

TEST_F(Worker, AReaderSeesInsertsOnlyAfterTheWriterCommits) {
  auto reader = ok(Datastore::open_reader(path));
  insert_one(1);
  EXPECT_EQ(ok(reader.get_event_count("b", std::nullopt, std::nullopt)), 0);
  ok(ds->force_commit());
  EXPECT_EQ(ok(reader.get_event_count("b", std::nullopt, std::nullopt)), 1);
  EXPECT_EQ(ok(reader.get_events("b", std::nullopt, std::nullopt, std::nullopt)).size(), 1u);
  close_and_wait(reader);
}

TEST_F(Worker, AReaderReloadsItsBucketsWhenTheSignatureChanges) {
  auto reader = ok(Datastore::open_reader(path));
  EXPECT_EQ(ok(reader.get_buckets()).size(), 1u);
  ok(ds->create_bucket(bucket("later")));
  EXPECT_EQ(ok(reader.get_bucket("later")).id, "later");
  ok(ds->delete_bucket("later"));
  EXPECT_EQ(reader.get_bucket("later").error(), DatastoreError::no_such_bucket("later"));
  close_and_wait(reader);
}

// The bucket list a reader keeps says where each bucket's events begin and
// end as of the reader's snapshot, also after a read that loaded the list
// while the bucket was still empty: events change no bucket's name.
TEST_F(Worker, AReaderSeesTheBoundsOfEventsCommittedAfterItLoadedTheBucket) {
  auto reader = ok(Datastore::open_reader(path));
  ok(ds->force_commit());
  auto empty = ok(reader.get_bucket("b"));
  EXPECT_FALSE(empty.metadata.start || empty.metadata.end);

  ok(ds->insert_events("b", {event("2024-01-01T10:00:00Z", 60), event("2024-01-01T09:00:00Z", 30)}));
  ok(ds->force_commit());
  auto filled = ok(reader.get_bucket("b"));
  ASSERT_TRUE(filled.metadata.start && filled.metadata.end);
  EXPECT_EQ(timestamp_text(*filled.metadata.start), "2024-01-01T09:00:00Z");
  EXPECT_EQ(timestamp_text(*filled.metadata.end), "2024-01-01T10:01:00Z");
  // The export writes the bucket as the reader knows it.
  auto out = ok(reader.export_json("b", staging()));
  const std::string text = contents(out.file);
  EXPECT_NE(text.find(R"("metadata":{"end":"2024-01-01T10:01:00Z","start":"2024-01-01T09:00:00Z"})"), std::string::npos)
      << text;

  // A later event widens them once it is committed.
  ok(ds->insert_events("b", {event("2024-01-01T12:00:00Z", 0)}));
  ok(ds->force_commit());
  EXPECT_EQ(timestamp_text(*ok(reader.get_bucket("b")).metadata.end), "2024-01-01T12:00:00Z");
  close_and_wait(reader);
}

TEST_F(Worker, AReaderPoolServesConcurrentReadersAndExportsBucketsCreatedAfterItOpened) {
  auto reader = ok(Datastore::open_reader(path, 4));
  ok(ds->create_bucket(bucket("later")));
  for (int i = 0; i < 5; ++i) insert_one(i, "later");
  ok(ds->force_commit());
  std::vector<std::thread> readers;
  std::atomic<int> right{0};
  for (int t = 0; t < 8; ++t)
    readers.emplace_back([&] {
      for (int i = 0; i < 20; ++i)
        if (auto n = reader.get_event_count("later", std::nullopt, std::nullopt); n && *n == 5) ++right;
    });
  for (auto& t : readers) t.join();
  EXPECT_EQ(right.load(), 8 * 20);

  // Every worker of the pool knows the bucket when an export asks for it,
  // also one that has served nothing since the bucket was made.
  ok(ds->create_bucket(bucket("newest")));
  insert_one(1, "newest");
  ok(ds->force_commit());
  for (int i = 0; i < 8; ++i) {
    auto staged = tm_platform::StagingFile::create();
    ASSERT_TRUE(staged.has_value());
    auto out = reader.export_csv("newest", std::nullopt, std::nullopt, std::nullopt, std::move(*staged));
    ASSERT_TRUE(out.has_value()) << out.error().diagnostic();
  }
  close_and_wait(reader);  // every worker of the pool ends
}

// Batches hold at most 100 events.
TEST_F(Worker, TheHundredthUncommittedEventCommits) {
  for (int i = 0; i < 99; ++i) insert_one(i);
  settle();
  EXPECT_EQ(committed_events(path), 0);
  insert_one(99);
  settle();
  EXPECT_EQ(committed_events(path), 100);
}

TEST_F(Worker, ABatchOfMoreThanAHundredCommitsRightAfterIt) {
  std::vector<Event> batch;
  for (int i = 0; i < 150; ++i) batch.push_back(event("2024-01-01T10:00:00Z", 1, Json::object({{"i", i}})));
  ok(ds->insert_events("b", batch));
  settle();
  EXPECT_EQ(committed_events(path), 150);
}

TEST_F(Worker, OnlyMoreThanFifteenSecondsAfterTheTransactionBeganCommits) {
  clock->advance(1h);  // an idle transaction that holds nothing is not committed
  EXPECT_EQ(committed_events(path), 0);
  ok(ds->create_bucket(bucket("fresh")));  // commits; the next transaction starts now
  settle();                                // served inside it, so its start is taken
  clock->advance(15s);
  insert_one(1);
  settle();
  EXPECT_EQ(committed_events(path), 0);
  clock->advance(1ns);  // now past: the worker commits without waiting for a request
  for (int i = 0; i < 5000 && committed_events(path) == 0; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(committed_events(path), 1);
}

// With no further request the worker commits on its own once more than
// 15 s have passed since the transaction began.
TEST_F(Worker, IdleWritesAreCommittedOnceFifteenSecondsHavePassed) {
  settle();
  for (int i = 0; i < 5; ++i) insert_one(i);
  clock->advance(15s);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(committed_events(path), 0);
  clock->advance(1ns);
  for (int i = 0; i < 5000 && committed_events(path) == 0; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(committed_events(path), 5);
}

TEST_F(Worker, BucketCreationAndDeletionAreOnDiskWhenTheyReturn) {
  EXPECT_EQ(count_rows(path, "SELECT count(*) FROM buckets WHERE name = 'b'"), 1);
  insert_one(1);
  // A refused creation commits nothing: the insert is still pending.
  EXPECT_EQ(ds->create_bucket(bucket("b")).error(), DatastoreError::bucket_already_exists("b"));
  EXPECT_EQ(committed_events(path), 0);
  ok(ds->delete_bucket("b"));
  EXPECT_EQ(count_rows(path, "SELECT count(*) FROM buckets"), 0);
  EXPECT_EQ(ds->delete_bucket("b").error(), DatastoreError::no_such_bucket("b"));
}

TEST_F(Worker, OnlyExactStopwatchBucketsCommitEveryWrite) {
  ok(ds->create_bucket(bucket("sw", "general.stopwatch")));
  ok(ds->create_bucket(bucket("swx", "general.stopwatch.other")));
  insert_one(1, "swx");
  EXPECT_EQ(committed_events(path), 0);
  insert_one(2, "sw");
  EXPECT_EQ(committed_events(path), 2);
}

TEST_F(Worker, SettingsWritesWaitForTheCommitExceptTheCommittingKinds) {
  ok(ds->set_key_value("settings.a", "\"x\""));
  EXPECT_EQ(ok(ds->get_key_value("settings.a")), "\"x\"");
  EXPECT_EQ(count_rows(path, "SELECT count(*) FROM key_value"), 0);
  ok(ds->request(Command::SetKeyValueMember{"settings.obj", "m", Json(5)}));
  EXPECT_EQ(count_rows(path, "SELECT count(*) FROM key_value"), 2);
  ok(ds->request(Command::SetKeyValueMember{"settings.obj", "a", Json("t")}));
  EXPECT_EQ(ok(ds->get_key_value("settings.obj")), "{\"a\":\"t\",\"m\":5}");
  ok(ds->set_key_value("settings.notjson", "plain"));
  ok(ds->request(Command::SetKeyValueMember{"settings.notjson", "k", Json(true)}));
  EXPECT_EQ(ok(ds->get_key_value("settings.notjson")), "{\"k\":true}");
  auto listed = ok(ds->get_key_values("settings.%"));
  EXPECT_EQ(listed.size(), 3u);
  ok(ds->delete_key_value("settings.a"));
  EXPECT_EQ(ds->get_key_value("settings.a").error(), DatastoreError::no_such_key("settings.a"));
}

TEST_F(Worker, CloseCheckpointsAndLaterRequestsFailWithTheSendError) {
  insert_one(1);
  ScopedCapture cap;
  close_and_wait(*ds);
  EXPECT_EQ(cap.sink().count("Sending close request to database", "tm_datastore::worker"), 1u);
  EXPECT_EQ(cap.sink().count("Checkpointed WAL on close", "tm_datastore::worker"), 1u);
  // The log is empty after the truncating checkpoint (or gone with the connection).
  struct stat st {};
  if (::stat((path + "-wal").c_str(), &st) == 0) {
    EXPECT_EQ(st.st_size, 0);
  }
  EXPECT_EQ(committed_events(path), 1);
  EXPECT_EQ(ds->get_buckets().error(),
            DatastoreError::internal("Failed to send request, datastore worker is gone: SendError"));
  ds->close();
  EXPECT_EQ(cap.sink().count("Error closing database: InternalError(\"Failed to send request, datastore worker is "
                             "gone: SendError\")"),
            1u);
  ds.reset();
}

TEST_F(Worker, ConcurrentCallersEachGetTheirOwnReply) {
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      std::string id = "t" + std::to_string(t);
      if (!ds->create_bucket(bucket(id))) ++wrong;
      for (int i = 0; i < 20; ++i) {
        auto r = ds->insert_events(id, {event("2024-01-01T10:00:00Z", 1, Json::object({{"t", t}, {"i", i}}))});
        if (!r || r->size() != 1 || r->front().data["t"] != t || r->front().data["i"] != i) ++wrong;
        auto b = ds->get_bucket(id);
        if (!b || b->id != id) ++wrong;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
}

// Callers that order their heartbeats under a lock of their own and let it go
// once each is queued (as the server does) keep that order: every heartbeat,
// stamped under the lock, extends the one before it.
TEST_F(Worker, HeartbeatsHandedOnOnceQueuedAreServedInLockOrder) {
  ok(ds->heartbeat("b", event("2024-01-01T00:00:00Z", 1, Json::object({{"app", "x"}})), 60));
  std::mutex turn;
  int next_second = 1;
  std::atomic<int> queued_calls{0}, wrong{0};
  constexpr int kThreads = 4, kEach = 100;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) {
        std::unique_lock lock(turn);
        const int sec = next_second++;
        char ts[32];
        std::snprintf(ts, sizeof ts, "2024-01-01T00:%02d:%02dZ", sec / 60, sec % 60);
        bool released = false;
        auto r = ds->heartbeat("b", event(ts, 1, Json::object({{"app", "x"}})), 60, [&] {
          ++queued_calls;
          released = true;
          lock.unlock();
        });
        if (!released || !r || r->duration != tm_models::Span::seconds(sec + 1)) ++wrong;
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(queued_calls.load(), kThreads * kEach);
  auto all = ds->get_events("b", std::nullopt, std::nullopt, std::nullopt);
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 1u);
  EXPECT_EQ(all->front().duration, tm_models::Span::seconds(kThreads * kEach + 1));

  // Without a worker the callback still runs, once, and the send error comes back.
  close_and_wait(*ds);
  int calls = 0;
  auto gone = ds->heartbeat("b", event("2024-01-01T01:00:00Z", 1), 60, [&] { ++calls; });
  EXPECT_EQ(calls, 1);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error(), DatastoreError::internal("Failed to send request, datastore worker is gone: SendError"));
  ds.reset();
}

// Heartbeats sent without waiting get their answers through the callback, in
// queue order, on the worker's thread; once the worker is gone the callback
// still runs, once, on the sender's thread with the send error.
TEST_F(Worker, HeartbeatsSentWithoutWaitingAreAnsweredInQueueOrder) {
  ok(ds->heartbeat("b", event("2024-01-01T00:00:00Z", 1, Json::object({{"app", "x"}})), 60));
  constexpr int kCount = 200;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::pair<int, double>> answers;  // (sent as, duration in seconds)
  int failed = 0;
  bool on_caller = false;
  const auto caller = std::this_thread::get_id();
  for (int sec = 1; sec <= kCount; ++sec) {
    char ts[32];
    std::snprintf(ts, sizeof ts, "2024-01-01T00:%02d:%02dZ", sec / 60, sec % 60);
    ds->heartbeat_later("b", event(ts, 1, Json::object({{"app", "x"}})), 60, [&, sec](Result<Event> r) {
      std::lock_guard lock(mu);
      if (std::this_thread::get_id() == caller) on_caller = true;
      if (r)
        answers.emplace_back(sec, r->duration.total_nanos() / 1e9);
      else
        ++failed;
      cv.notify_all();
    });
  }
  {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return static_cast<int>(answers.size()) + failed == kCount; });
  }
  EXPECT_EQ(failed, 0);
  EXPECT_FALSE(on_caller);
  ASSERT_EQ(answers.size(), static_cast<std::size_t>(kCount));
  for (int i = 0; i < kCount; ++i) {
    EXPECT_EQ(answers[i].first, i + 1);
    EXPECT_EQ(answers[i].second, i + 2);  // the seed's second and one per heartbeat
  }

  close_and_wait(*ds);
  int calls = 0;
  std::optional<DatastoreError> error;
  bool queued = false;
  ds->heartbeat_later("b", event("2024-01-01T01:00:00Z", 1), 60, [&](Result<Event> r) {
    ++calls;
    if (!r) error = r.error();
  }, [&] { queued = true; });
  EXPECT_TRUE(queued);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(error, DatastoreError::internal("Failed to send request, datastore worker is gone: SendError"));
  ds.reset();
}

// Inserts sent without waiting answer with the events as stored (ids given)
// on the worker's thread, and an unknown bucket's error comes the same way.
TEST_F(Worker, InsertsSentWithoutWaitingAnswerWithTheStoredEvents) {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<Result<std::vector<Event>>> stored, missing;
  ds->insert_events_later("b", {event("2024-01-01T00:00:00Z", 1), event("2024-01-01T00:00:05Z", 2)},
                          [&](Result<std::vector<Event>> r) {
                            std::lock_guard lock(mu);
                            stored = std::move(r);
                            cv.notify_all();
                          });
  ds->insert_events_later("nope", {event("2024-01-01T00:00:00Z", 1)}, [&](Result<std::vector<Event>> r) {
    std::lock_guard lock(mu);
    missing = std::move(r);
    cv.notify_all();
  });
  {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return stored && missing; });
  }
  ASSERT_TRUE(*stored);
  ASSERT_EQ((*stored)->size(), 2u);
  EXPECT_TRUE((**stored)[0].id && (**stored)[1].id);
  EXPECT_NE((**stored)[0].id, (**stored)[1].id);
  EXPECT_EQ(ok(ds->get_events("b", std::nullopt, std::nullopt, std::nullopt)).size(), 2u);
  ASSERT_FALSE(*missing);
  EXPECT_EQ(missing->error().kind, DatastoreError::Kind::NoSuchBucket);
}

// An id that another bucket owns is treated as absent, by inserts, by new
// buckets' events and by heartbeats alike: that bucket keeps its event and
// its heartbeats go on extending it.
TEST_F(Worker, AnotherBucketsIdNeverTouchesItsEvent) {
  ok(ds->create_bucket(bucket("other")));
  ok(ds->heartbeat("b", event("2024-01-01T10:00:00Z", 0), 5));
  Event known = ok(ds->heartbeat("b", event("2024-01-01T10:00:02Z", 0), 5));  // now cached
  Event foreign = event("2024-01-05T00:00:00Z", 1);
  foreign.id = known.id;
  auto stored = ok(ds->insert_events("other", {foreign}));
  EXPECT_NE(stored[0].id, known.id);
  Event hb = event("2024-02-01T00:00:00Z", 0, Json::object({{"k", 1}}));
  hb.id = known.id;
  EXPECT_NE(ok(ds->heartbeat("other", hb, 5)).id, known.id);
  tm_models::Bucket fresh = bucket("fresh");
  fresh.events = tm_models::TryVec::from_events({foreign});
  ok(ds->create_bucket(fresh));
  EXPECT_EQ(ok(ds->get_event_count("fresh", std::nullopt, std::nullopt)), 1);
  Event next = ok(ds->heartbeat("b", event("2024-01-01T10:00:03Z", 0), 5));
  EXPECT_EQ(next.id, known.id);
  EXPECT_EQ(next.duration, tm_models::Span::seconds(3));
  EXPECT_EQ(ok(ds->get_event_count("b", std::nullopt, std::nullopt)), 1);
  EXPECT_EQ(ok(ds->get_event_count("other", std::nullopt, std::nullopt)), 2);
}

TEST_F(Worker, AfterAnInsertTheNextHeartbeatExtendsTheInsertedEvent) {
  Json same = Json::object({{"app", "x"}});
  ok(ds->heartbeat("b", event("2024-01-01T10:00:00Z", 0, same), 5));
  ok(ds->heartbeat("b", event("2024-01-01T10:00:01Z", 0, same), 5));  // cached now
  auto inserted = ok(ds->insert_events("b", {event("2024-01-01T11:00:00Z", 10, same)}));
  Event next = ok(ds->heartbeat("b", event("2024-01-01T11:00:12Z", 0, same), 5));
  EXPECT_EQ(next.id, inserted[0].id);
  EXPECT_EQ(next.duration, tm_models::Span::seconds(12));
  EXPECT_EQ(ok(ds->get_event_count("b", std::nullopt, std::nullopt)), 2);
}

// An insert that fails part-way leaves rows written before the failure; the
// next heartbeat must extend the last of those, not the older cached event.
TEST_F(Worker, AnInsertFailingPartWayForgetsTheCachedLastEvent) {
  {
    auto c = raw(path);
    ASSERT_TRUE(c->busy_timeout(5000).has_value());
    ok(ds->force_commit());
  }
  close_and_wait(*ds);
  {
    auto c = raw(path);
    ASSERT_TRUE(c->execute_batch("CREATE TRIGGER boom BEFORE INSERT ON events WHEN NEW.data LIKE '%boom%' BEGIN "
                                 "SELECT RAISE(ABORT, 'boom'); END;")
                    .has_value());
  }
  ds.emplace(Datastore::open(path, {}, clock));
  Json same = Json::object({{"app", "x"}});
  ok(ds->heartbeat("b", event("2024-01-01T10:00:00Z", 0, same), 5));
  ok(ds->heartbeat("b", event("2024-01-01T10:00:10Z", 0, same), 10));  // cached: 10:00:00 for 10 s
  auto r = ds->insert_events("b", {event("2024-01-01T10:00:30Z", 0, same), event("2024-01-01T10:00:40Z", 0, {{"boom", 1}})});
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().text.starts_with("Failed to insert event: ")) << r.error().text;
  Event next = ok(ds->heartbeat("b", event("2024-01-01T10:00:32Z", 0, same), 5));
  EXPECT_EQ(timestamp_text(next.timestamp), "2024-01-01T10:00:30Z");
  EXPECT_EQ(ok(ds->get_event_count("b", std::nullopt, std::nullopt)), 2);
}

// Rows written before a failure part-way count towards the 100-event rule.
TEST_F(Worker, RowsOfAFailedInsertCountTowardsTheCommit) {
  close_and_wait(*ds);
  {
    auto c = raw(path);
    ASSERT_TRUE(c->execute_batch("CREATE TRIGGER boom BEFORE INSERT ON events WHEN NEW.data LIKE '%boom%' BEGIN "
                                 "SELECT RAISE(ABORT, 'boom'); END;")
                    .has_value());
  }
  ds.emplace(Datastore::open(path, {}, clock));
  settle();
  for (int i = 0; i < 98; ++i) insert_one(i);
  auto r = ds->insert_events("b", {event("2024-01-01T10:00:00Z", 1), event("2024-01-01T10:00:01Z", 1, {{"boom", 1}})});
  ASSERT_FALSE(r.has_value());
  settle();
  EXPECT_EQ(committed_events(path), 0);  // 99 rows wait: not yet
  insert_one(99);
  settle();
  EXPECT_EQ(committed_events(path), 100);
}

// A COMMIT that fails loses the whole transaction; the caches must not keep
// describing rows and buckets that never reached the file.
TEST_F(Worker, AFailedCommitReportsTheHeldReplyAndResetsBothCaches) {
  close_and_wait(*ds);
  {
    auto c = raw(path);
    // Any event with "poison" data breaks a deferred constraint at COMMIT.
    ASSERT_TRUE(c->execute_batch("CREATE TABLE guard (x INTEGER REFERENCES buckets(id) DEFERRABLE INITIALLY DEFERRED);"
                                 "CREATE TRIGGER poison AFTER INSERT ON events WHEN NEW.data LIKE '%poison%' BEGIN "
                                 "INSERT INTO guard VALUES (424242); END;")
                    .has_value());
  }
  ds.emplace(Datastore::open(path, {}, clock));
  Json poison = Json::object({{"poison", true}});
  ScopedCapture cap;
  ok(ds->heartbeat("b", event("2024-01-01T10:00:00Z", 0, poison), 5));
  ok(ds->heartbeat("b", event("2024-01-01T10:00:01Z", 0, poison), 5));  // cached now
  auto commit = ds->force_commit();
  ASSERT_FALSE(commit.has_value());
  EXPECT_TRUE(commit.error().text.starts_with("Failed to commit datastore transaction: ")) << commit.error().text;
  EXPECT_EQ(cap.sink().count("Failed to commit datastore transaction (2 events lost)"), 1u);
  EXPECT_EQ(committed_events(path), 0);
  // The lost row is not merged into: the heartbeat is stored afresh.
  Event after = ok(ds->heartbeat("b", event("2024-01-01T10:00:02Z", 0, Json::object({{"ok", "yes"}})), 5));
  Event merged = ok(ds->heartbeat("b", event("2024-01-01T10:00:03Z", 0, Json::object({{"ok", "yes"}})), 5));
  EXPECT_EQ(merged.id, after.id);

  // A bucket created in a failed transaction does not linger in the cache.
  tm_models::Bucket doomed = bucket("doomed");
  doomed.events = tm_models::TryVec::from_events({event("2024-01-01T10:00:00Z", 0, poison)});
  auto created = ds->create_bucket(doomed);
  ASSERT_FALSE(created.has_value());
  EXPECT_EQ(ds->get_bucket("doomed").error(), DatastoreError::no_such_bucket("doomed"));
  EXPECT_EQ(ok(ds->get_buckets()).count("b"), 1u);
}

// A statement after which SQLite rolls the whole transaction back (as it
// does when a full disk refuses the pages it spills) ends the batch at once:
// the write is answered with that statement's error, the batch's earlier
// writes are reported lost, and nothing after it runs outside a transaction.
TEST_F(Worker, ABatchThatSQLiteRolledBackFailsWithTheStatementsError) {
  close_and_wait(*ds);
  {
    auto c = raw(path);
    ASSERT_TRUE(c->execute_batch("CREATE TRIGGER spill BEFORE INSERT ON events WHEN NEW.data LIKE '%spill%' BEGIN "
                                 "SELECT RAISE(ROLLBACK, 'database or disk is full'); END;")
                    .has_value());
  }
  ds.emplace(Datastore::open(path, {}, clock));
  ScopedCapture cap;
  insert_one(1);
  insert_one(2);
  auto refused = ds->insert_events("b", {event("2024-01-01T11:00:00Z", 1, {{"spill", 1}})});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().text, "Failed to commit datastore transaction: database or disk is full");
  EXPECT_EQ(cap.sink().count("Failed to commit datastore transaction (2 events lost): database or disk is full"), 1u);
  EXPECT_EQ(cap.sink().count("cannot commit"), 0u);
  // Writes after it wait in a new transaction, committed before they are
  // answered (the mode of a failed commit), not each on its own outside one.
  insert_one(3);
  EXPECT_EQ(committed_events(path), 1);
  EXPECT_EQ(ok(ds->get_event_count("b", std::nullopt, std::nullopt)), 1);
}

// After a failed commit no write is acknowledged before it is on disk; the
// first commit that succeeds brings the batching back.
TEST_F(Worker, AfterAFailedCommitEachWriteIsCommittedBeforeItIsAnswered) {
  close_and_wait(*ds);
  {
    auto c = raw(path);
    ASSERT_TRUE(c->execute_batch("CREATE TABLE guard (x INTEGER REFERENCES buckets(id) DEFERRABLE INITIALLY DEFERRED);"
                                 "CREATE TRIGGER poison AFTER INSERT ON events WHEN NEW.data LIKE '%poison%' BEGIN "
                                 "INSERT INTO guard VALUES (424242); END;")
                    .has_value());
  }
  ds.emplace(Datastore::open(path, {}, clock));
  Json poison = Json::object({{"poison", true}});
  ScopedCapture cap;
  ok(ds->insert_events("b", {event("2024-01-01T10:00:00Z", 1, poison)}));
  ASSERT_FALSE(ds->force_commit().has_value());
  auto refused = ds->insert_events("b", {event("2024-01-01T11:00:00Z", 1, poison)});
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().text.starts_with("Failed to commit datastore transaction: ")) << refused.error().text;
  insert_one(1);
  EXPECT_EQ(committed_events(path), 1);
  insert_one(2);
  settle();
  EXPECT_EQ(committed_events(path), 1);
  EXPECT_EQ(ok(ds->get_event_count("b", std::nullopt, std::nullopt)), 2);
}

TEST(WorkerOpen, AnUnopenableFileGivesAHandleWhoseRequestsFailOnTheChannel) {
  TempDir dir;
  ScopedCapture cap;
  auto ds = Datastore::open(dir.file("missing-folder/x.db"));
  auto r = ds.get_buckets();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().text.starts_with("Failed to send request") ||
              r.error().text.starts_with("Failed to receive response"))
      << r.error().text;
  EXPECT_EQ(cap.sink().count("Failed to create datastore: "), 1u);
}

TEST(WorkerOpen, DroppingTheLastHandleCommitsAndEndsTheWorker) {
  TempDir dir;
  std::string path = dir.file("dropped.db");
  ScopedCapture cap;
  {
    auto ds = Datastore::open(path);
    ok(ds.create_bucket(bucket("b")));
    auto copy = ds;
    ok(copy.insert_events("b", {event("2024-01-01T10:00:00Z", 1)}));
  }
  // The worker notices the closed channel on its own thread.
  for (int i = 0; i < 5000 && cap.sink().count("DB Worker thread finished") == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // Dropping every handle is the usual end: said at debug, in words, and
  // no error line.
  std::size_t quitting = 0, errors = 0;
  for (const auto& line : cap.sink().lines()) {
    if (line.target != "tm_datastore::worker") continue;
    if (line.level == tm_platform::log::Level::Error) ++errors;
    if (line.message == "DB worker quitting: every handle was dropped") {
      ++quitting;
      EXPECT_EQ(line.level, tm_platform::log::Level::Debug);
    }
  }
  EXPECT_EQ(quitting, 1u);
  EXPECT_EQ(errors, 0u);
  EXPECT_EQ(cap.sink().count("DB Worker thread finished", "tm_datastore::worker"), 1u);
  EXPECT_EQ(committed_events(path), 1);
}

TEST(WorkerOpen, InMemoryDatastoreServesRequests) {
  auto ds = Datastore::open_in_memory();
  ok(ds.create_bucket(bucket("m")));
  ok(ds.insert_events("m", {event("2024-01-01T10:00:00Z", 1)}));
  EXPECT_EQ(ok(ds.get_event_count("m", std::nullopt, std::nullopt)), 1);
  close_and_wait(ds);
}

TEST(ReaderPreCheck, RefusesJournalModesVersionsAndMissingFiles) {
  TempDir dir;
  std::string del = dir.file("delete.db");
  {
    auto c = raw(del);
    ASSERT_TRUE(c->execute_batch("CREATE TABLE t(x); PRAGMA user_version = 3").has_value());
  }
  EXPECT_EQ(Datastore::open_reader(del).error(),
            DatastoreError::internal("Reader requires WAL mode, database is in journal_mode=delete"));
  std::string v5 = dir.file("v5.db");
  {
    auto c = raw(v5);
    ASSERT_TRUE(c->execute_batch("PRAGMA journal_mode=WAL; CREATE TABLE t(x); PRAGMA user_version = 5").has_value());
  }
  EXPECT_EQ(Datastore::open_reader(v5).error(),
            DatastoreError::old_db_version("Reader expects a fully migrated database (version 6), found version 5"));
  auto missing = Datastore::open_reader(dir.file("nope.db"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().text.starts_with("reader open failed for " + dir.file("nope.db") + ": "));
  EXPECT_FALSE(std::filesystem::exists(dir.file("nope.db")));
}

TEST(ReadOnlyChecked, AcceptsFourToSixAndInfersAZeroHeader) {
  TempDir dir;
  std::string full = dir.file("peer.db");
  {
    auto ds = Datastore::open(full);
    ok(ds.create_bucket(bucket("peer")));
    ok(ds.insert_events("peer", {event("2024-01-01T10:00:00Z", 1)}));
    close_and_wait(ds);
  }
  auto ro = ok(Datastore::open_readonly_checked(full));
  EXPECT_EQ(ok(ro.get_event_count("peer", std::nullopt, std::nullopt)), 1);
  close_and_wait(ro);

  for (int v : {0, 3, 7}) {
    {
      auto c = raw(full);
      ASSERT_TRUE(c->execute_batch("PRAGMA user_version = " + std::to_string(v)).has_value());
    }
    auto r = Datastore::open_readonly_checked(full);
    if (v == 0) {
      ASSERT_TRUE(r.has_value());  // the tables say 6
      close_and_wait(*r);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), DatastoreError::old_db_version(
                               "Tried to open a database with an incompatible database version! Database has version " +
                               std::to_string(v) + " while the supported versions are 4..=6"));
    }
  }
}

TEST(ReadonlyUri, EscapesAndShapesPaths) {
  struct Case {
    const char* path;
    const char* uri;
  } cases[] = {
      {"C:\\data\\x#1.db", "file:///C:/data/x%231.db?mode=ro&immutable=1"},
      {"\\\\host\\share\\a.db", "file:////host/share/a.db?mode=ro&immutable=1"},
      {"rel\\a%.db", "file:rel\\a%25.db?mode=ro&immutable=1"},
      {"/tmp/a?b.db", "file:/tmp/a%3Fb.db?mode=ro&immutable=1"},
  };
  for (const auto& c : cases) EXPECT_EQ(readonly_uri_text(c.path), c.uri) << c.path;
}

TEST(QuickCheck, PassesASoundFileAndReportsADamagedOne) {
  TempDir dir;
  std::string sound = dir.file("sound.db");
  {
    auto c = raw(sound);
    ASSERT_TRUE(c->execute_batch("CREATE TABLE t(x); INSERT INTO t VALUES (1)").has_value());
  }
  {
    ScopedCapture cap;
    quick_check_thread(sound);
    EXPECT_EQ(cap.sink().count("Database integrity check (quick_check) passed in ", "tm_datastore::worker"), 1u);
  }
  std::string junk = dir.file("junk.db");
  {
    std::ofstream f(junk, std::ios::binary);
    f << std::string(8192, 'x');
  }
  auto lines = quick_check(junk);
  ASSERT_TRUE(lines.has_value());
  EXPECT_EQ(*lines, std::vector<std::string>{"file is not a database"});
  ScopedCapture cap;
  quick_check_thread(junk);
  EXPECT_EQ(cap.sink().count("Database integrity check FAILED for " + junk +
                             ": file is not a database. Timora may be slow or lose data."),
            1u);
}

// How many threads of this process have the check's OS name (a check run
// on the test's own thread by another test may have named that one too).
long check_threads() {
  auto names = tm_platform::os_thread_names();
  return static_cast<long>(std::count(names.begin(), names.end(), std::string("tm-ds-check")));
}

// Waits until one more thread than `before` has the check's name.
bool check_thread_started(long before) {
  for (int i = 0; i < 5000 && check_threads() == before; ++i) std::this_thread::sleep_for(1ms);
  return check_threads() == before + 1;
}

// A file without WAL whose exclusive lock the returned connection holds:
// a check of it waits for that lock until stopped.
std::unique_ptr<Connection> locked_file(const std::string& path) {
  auto c = raw(path);
  EXPECT_TRUE(c->execute_batch("CREATE TABLE t(x); INSERT INTO t VALUES (1); BEGIN EXCLUSIVE").has_value());
  return c;
}

// The stop is asked for while the check cannot get its lock, and the lock
// goes before the check is joined: a check that missed the stop would then
// run to its end and pass.
TEST(QuickCheck, AStopEndsTheCheckWhereverItIs) {
  TempDir dir;
  std::string path = dir.file("locked.db");
  auto holder = locked_file(path);
  ScopedCapture cap;
  QuickCheckStop stop;
  const long before = check_threads();
  std::thread check([&] { quick_check_thread(path, &stop); });
  ASSERT_TRUE(check_thread_started(before));
  stop.request();
  ASSERT_TRUE(holder->execute_batch("ROLLBACK").has_value());
  check.join();
  EXPECT_EQ(cap.sink().count("Database integrity check stopped before it finished", "tm_datastore::worker"), 1u);
  EXPECT_EQ(cap.sink().count("Database integrity check (quick_check) passed"), 0u);
  EXPECT_EQ(cap.sink().count("Could not run database integrity check"), 0u);

  // An interrupt of a check that reads: the statement ends with SQLite's
  // SQLITE_INTERRUPT, asked for before it starts (the progress handler) as
  // while it runs.
  QuickCheckStop early;
  early.request();
  auto r = quick_check(path, &early);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code, SQLITE_INTERRUPT);
}

// The owner's stop() ends the check and joins its thread: once it returns
// the check has logged its last line. The thread's OS entry goes a moment
// after the join (under an emulator much later), so its count is waited for.
TEST(QuickCheck, ItsOwnerStopsAndJoinsItsThread) {
  TempDir dir;
  std::string path = dir.file("locked.db");
  auto holder = locked_file(path);
  ScopedCapture cap;
  const long before = check_threads();
  std::optional<QuickCheckThread> owner(std::in_place, path);
  ASSERT_TRUE(check_thread_started(before));
  owner->stop();
  EXPECT_EQ(cap.sink().count("Database integrity check stopped before it finished"), 1u);
  EXPECT_TRUE(tm_testsupport::wait_for_threads_named("tm-ds-check", before)) << check_threads();
  owner.reset();  // the destructor's second stop is harmless
  ASSERT_TRUE(holder->execute_batch("ROLLBACK").has_value());

  // A check left alone passes; its owner joins the finished thread.
  owner.emplace(path);
  for (int i = 0; i < 5000 && cap.sink().count("Database integrity check (quick_check) passed in ") == 0; ++i)
    std::this_thread::sleep_for(1ms);
  owner.reset();
  EXPECT_EQ(cap.sink().count("Database integrity check (quick_check) passed in "), 1u);
  EXPECT_EQ(cap.sink().count("Database integrity check stopped before it finished"), 1u);
  EXPECT_TRUE(tm_testsupport::wait_for_threads_named("tm-ds-check", before)) << check_threads();
}

TEST(FormatElapsed, LargestUnitWithoutTrailingZeros) {
  struct Case {
    std::int64_t ns;
    const char* text;
  } cases[] = {{0, "0ns"},          {999, "999ns"},         {1000, "1µs"},        {17'500, "17.5µs"},
               {2'250'000, "2.25ms"}, {1'500'000'000, "1.5s"}, {61'000'000'001, "61.000000001s"}};
  for (const auto& c : cases) EXPECT_EQ(format_elapsed(std::chrono::nanoseconds(c.ns)), c.text);
}

TEST(Diagnostics, ErrorsAndRepliesShowTheirVariantAndFields) {
  EXPECT_EQ(DatastoreError::no_such_key("k").diagnostic(), "NoSuchKey(\"k\")");
  EXPECT_EQ(DatastoreError::no_such_event("b", 42).diagnostic(), "NoSuchEvent(\"b\", 42)");
  DatastoreError mpsc;
  mpsc.kind = DatastoreError::Kind::MpscError;
  EXPECT_EQ(mpsc.diagnostic(), "MpscError");
  EXPECT_EQ(DatastoreError::internal("say \"hi\"\\\n").diagnostic(), "InternalError(\"say \\\"hi\\\"\\\\\\n\")");
  EXPECT_EQ(Response(Response::Count{3}).diagnostic(), "Count(3)");
  EXPECT_EQ(Response(Response::Empty{}).diagnostic(), "Empty");
  EXPECT_EQ(Response(Response::KeyValue{"a\"b"}).diagnostic(), "KeyValue(\"a\\\"b\")");
}

}  // namespace
}  // namespace tm_datastore
