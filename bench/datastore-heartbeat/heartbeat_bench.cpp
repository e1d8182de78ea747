// Heartbeats through the Datastore handle against a bare libsqlite3 loop
// that issues the same UPDATE/INSERT pattern under the same commit policy
// (commit once more than 100 events wait or 15 s passed; WAL, synchronous
// FULL). 90% of the heartbeats extend the last event, 10% bring new data.
// Each round starts from fresh files of its own.
//
//   bench-datastore-heartbeat [count] [folder]   (defaults: 1000000, the binary's folder)
#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "../datastore_bench_support.hpp"
#include "tm_datastore/datastore.hpp"
#include "tm_models/json.hpp"

namespace {

using bench::remove_db;
using Clock = std::chrono::steady_clock;
using tm_models::Json;

constexpr std::int64_t kSecond = 1'000'000'000;
constexpr std::int64_t kStart = 1'700'000'000 * kSecond;

// Heartbeat i: one second after the previous one; every tenth switches to
// a new window title, the others repeat the current one.
std::string title_of(long i) { return "Editor - file" + std::to_string(i / 10) + ".cpp"; }

// Built member by member, as the JSON reader builds a parsed event's data:
// an initializer list makes nlohmann build and copy a temporary array per
// member, several times the cost of the value itself, which would count
// against the handle although the bare loop builds its text plainly.
Json data_of(long i) {
  Json data = Json::object();
  data["app"] = "editor";
  data["title"] = title_of(i);
  return data;
}

// Seconds for n heartbeats through the handle.
double run_datastore(const std::filesystem::path& file, long n) {
  remove_db(file);
  auto ds = tm_datastore::Datastore::open(file.string());
  if (!ds.create_bucket(bench::bench_bucket())) std::abort();
  auto t0 = Clock::now();
  for (long i = 0; i < n; ++i) {
    tm_models::Event e;
    e.timestamp = *tm_models::Instant::from_unix_nanos(kStart + i * kSecond);
    e.data = data_of(i);
    if (!ds.heartbeat("bench", std::move(e), 2.0)) std::abort();
  }
  ds.force_commit();
  double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  ds.close();
  return secs;
}

void check(int rc, sqlite3* db) {
  if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) {
    std::fprintf(stderr, "sqlite: %s\n", sqlite3_errmsg(db));
    std::abort();
  }
}

// Seconds for n heartbeats through the bare loop.
double run_bare(const std::filesystem::path& file, long n) {
  remove_db(file);
  sqlite3* db = nullptr;
  check(sqlite3_open(file.c_str(), &db), db);
  check(sqlite3_exec(db,
                     "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL; PRAGMA foreign_keys=ON;"
                     "CREATE TABLE buckets (id INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT UNIQUE NOT NULL);"
                     "CREATE TABLE events (id INTEGER PRIMARY KEY AUTOINCREMENT, bucketrow INTEGER NOT NULL, "
                     "starttime INTEGER NOT NULL, endtime INTEGER NOT NULL, data TEXT NOT NULL, "
                     "FOREIGN KEY (bucketrow) REFERENCES buckets(id));"
                     "CREATE INDEX s ON events(bucketrow, starttime DESC, endtime);"
                     "CREATE INDEX e ON events(bucketrow, endtime, starttime DESC);"
                     "INSERT INTO buckets (name) VALUES ('bench');",
                     nullptr, nullptr, nullptr),
        db);
  sqlite3_stmt *ins = nullptr, *upd = nullptr;
  check(sqlite3_prepare_v2(db, "INSERT INTO events(bucketrow, starttime, endtime, data) VALUES (1, ?1, ?2, ?3)", -1,
                           &ins, nullptr),
        db);
  check(sqlite3_prepare_v2(db, "UPDATE events SET starttime = ?1, endtime = ?2, data = ?3 WHERE bucketrow = 1 AND id = ?4",
                           -1, &upd, nullptr),
        db);
  auto t0 = Clock::now();
  auto tx_start = Clock::now();
  long pending = 0;
  std::int64_t last_id = 0, last_start = 0;
  std::string last_title;
  check(sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), db);
  for (long i = 0; i < n; ++i) {
    std::int64_t ts = kStart + i * kSecond;
    std::string title = title_of(i);
    std::string data = "{\"app\":\"editor\",\"title\":\"" + title + "\"}";
    if (last_id != 0 && title == last_title) {
      sqlite3_bind_int64(upd, 1, last_start);
      sqlite3_bind_int64(upd, 2, ts);
      sqlite3_bind_text(upd, 3, data.data(), static_cast<int>(data.size()), SQLITE_TRANSIENT);
      sqlite3_bind_int64(upd, 4, last_id);
      check(sqlite3_step(upd), db);
      sqlite3_reset(upd);
    } else {
      sqlite3_bind_int64(ins, 1, ts);
      sqlite3_bind_int64(ins, 2, ts);
      sqlite3_bind_text(ins, 3, data.data(), static_cast<int>(data.size()), SQLITE_TRANSIENT);
      check(sqlite3_step(ins), db);
      sqlite3_reset(ins);
      last_id = sqlite3_last_insert_rowid(db);
      last_start = ts;
      last_title = title;
    }
    ++pending;
    if (pending > 100 || Clock::now() - tx_start > std::chrono::seconds(15)) {
      check(sqlite3_exec(db, "COMMIT; BEGIN IMMEDIATE", nullptr, nullptr, nullptr), db);
      pending = 0;
      tx_start = Clock::now();
    }
  }
  check(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), db);
  double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  sqlite3_finalize(ins);
  sqlite3_finalize(upd);
  sqlite3_close(db);
  return secs;
}

}  // namespace

int main(int argc, char** argv) {
  long n = argc > 1 ? std::atol(argv[1]) : 1'000'000;
  std::filesystem::path folder =
      argc > 2 ? std::filesystem::path(argv[2]) : std::filesystem::absolute(argv[0]).parent_path();
  auto ours = folder / "heartbeat-bench-datastore.db";
  auto bare = folder / "heartbeat-bench-bare.db";
  // Alternating rounds, so that a busy disk or CPU hurts both sides alike.
  constexpr int kRounds = 10;
  double bare_secs = 0, ours_secs = 0;
  for (int r = 0; r < kRounds; ++r) {
    long chunk = n / kRounds + (r < n % kRounds ? 1 : 0);
    if (r % 2 == 0) {
      bare_secs += run_bare(bare, chunk);
      ours_secs += run_datastore(ours, chunk);
    } else {
      ours_secs += run_datastore(ours, chunk);
      bare_secs += run_bare(bare, chunk);
    }
  }
  double bare_rate = n / bare_secs, ours_rate = n / ours_secs;
  std::printf("heartbeats: %ld in %d alternating rounds (90%% extend, 10%% new data), WAL, synchronous FULL,\n"
              "commit when more than 100 events wait or 15 s passed\n",
              n, kRounds);
  std::printf("  bare libsqlite3 loop : %10.0f heartbeats/s\n", bare_rate);
  std::printf("  Datastore handle     : %10.0f heartbeats/s\n", ours_rate);
  std::printf("  ratio                : %10.2f\n", ours_rate / bare_rate);
  remove_db(ours);
  remove_db(bare);
  return 0;
}
