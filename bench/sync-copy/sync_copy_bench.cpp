// The push of a sync pass timed: every event of the server's bucket
// "bench-transfer" copied through the blocking client into an empty staging
// file; then, for the ratio, the same rows copied with bare libsqlite3 into a
// fresh file of the same schema in one transaction.
// Usage: bench-sync-copy <port> <events> <work folder>. Figures on stderr.
#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "accessmethod.hpp"
#include "bucket_copy.hpp"
#include "tm_client/blocking.hpp"

namespace {

// Uses the steady clock, which never steps back, so a change of the system time during a copy
// cannot distort the figure.
double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// True on success. On failure it prints the statement and SQLite's message; the message is
// allocated by SQLite, so it goes back through sqlite3_free, which accepts null.
bool exec(sqlite3* db, const std::string& sql) {
  char* err = nullptr;
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err) == SQLITE_OK) return true;
  std::fprintf(stderr, "sqlite: %s: %s\n", sql.c_str(), err ? err : "?");
  sqlite3_free(err);
  return false;
}

// Copies the schema and every bucket and event row of `from` into the new
// file `to`, row by row through prepared statements, in one transaction.
// The number of events copied, or -1.
long long bare_copy(const std::string& from, const std::string& to) {
  sqlite3* src = nullptr;
  sqlite3* dst = nullptr;
  if (sqlite3_open_v2(from.c_str(), &src, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) return -1;
  if (sqlite3_open(to.c_str(), &dst) != SQLITE_OK) return -1;
  std::vector<std::string> schema;
  sqlite3_stmt* st = nullptr;
  // The comparison type = 'index' gives 0 or 1, so tables come before the indexes that need them.
  // Automatic indexes have a null sql and the sqlite_ names are reserved, so neither can be
  // created by hand.
  sqlite3_prepare_v2(src,
                     "SELECT sql FROM sqlite_master WHERE sql IS NOT NULL AND name NOT LIKE 'sqlite_%' "
                     "ORDER BY type = 'index', rowid",
                     -1, &st, nullptr);
  while (sqlite3_step(st) == SQLITE_ROW) schema.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
  sqlite3_finalize(st);
  long long n = 0;
  // From here ok guards each step: after the first failure no further statement or row is run, and
  // the function ends with -1.
  bool ok = exec(dst, "BEGIN");
  for (const auto& s : schema) ok = ok && exec(dst, s);
  // The id columns are copied as they are, so a bucketrow value means the same in both files.
  for (const char* table : {"buckets", "events"}) {
    std::string cols = std::string(table) == "events" ? "id, bucketrow, starttime, endtime, data"
                                                      : "id, name, type, client, hostname, created, data";
    sqlite3_stmt* rd = nullptr;
    sqlite3_stmt* wr = nullptr;
    sqlite3_prepare_v2(src, ("SELECT " + cols + " FROM " + table + " ORDER BY id").c_str(), -1, &rd, nullptr);
    int ncol = sqlite3_column_count(rd);
    std::string marks;
    // Builds one placeholder per column: five columns give "?,?,?,?,?".
    for (int i = 0; i < ncol; ++i) marks += i ? ",?" : "?";
    sqlite3_prepare_v2(dst, ("INSERT INTO " + std::string(table) + " (" + cols + ") VALUES (" + marks + ")").c_str(), -1,
                       &wr, nullptr);
    while (ok && sqlite3_step(rd) == SQLITE_ROW) {
      // Result columns count from 0 but parameters from 1, hence i + 1. Binding the value itself
      // keeps its SQLite type without a conversion.
      for (int i = 0; i < ncol; ++i) sqlite3_bind_value(wr, i + 1, sqlite3_column_value(rd, i));
      ok = sqlite3_step(wr) == SQLITE_DONE;
      // A stepped statement must be reset before new values can be bound to it for the next row.
      sqlite3_reset(wr);
      if (std::string(table) == "events") ++n;
    }
    sqlite3_finalize(rd);
    sqlite3_finalize(wr);
  }
  // After a failure the COMMIT is skipped, and closing the connection rolls the open transaction
  // back.
  ok = ok && exec(dst, "COMMIT");
  sqlite3_close(src);
  sqlite3_close(dst);
  return ok ? n : -1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s <port> <events> <work folder>\n", argv[0]);
    return 2;
  }
  const auto port = static_cast<std::uint16_t>(std::atoi(argv[1]));
  const long long events = std::atoll(argv[2]);
  const std::filesystem::path work = argv[3];
  auto client = tm_client::blocking::TmClient::create("127.0.0.1", port, "tm-sync-bench", std::nullopt);
  if (!client) {
    std::fprintf(stderr, "client: %s\n", client.error().to_string().c_str());
    return 1;
  }
  const std::string staging = (work / "sync.db").string();
  auto ds = tm_sync::new_without_import(staging);
  tm_sync::ClientAccess source(*client);
  tm_sync::DatastoreAccess dest(ds);

  // The client and the staging file are already open, so the time covers the copy alone.
  auto t0 = std::chrono::steady_clock::now();
  auto reports = tm_sync::sync_datastores(source, dest, true, std::string("bench-device"), tm_sync::SyncSpec{});
  double sync_s = seconds_since(t0);
  if (!reports) {
    std::fprintf(stderr, "sync failed: %s\n", reports.error().c_str());
    return 1;
  }
  // A failed count becomes -1 and so shows up as a mismatch below.
  long long copied = ds.get_event_count("bench-transfer", std::nullopt, std::nullopt).value_or(-1);
  ds.close();
  // A wrong count sets the exit code but does not stop the run, so both figures are still printed.
  int status = 0;
  if (copied != events) {
    std::fprintf(stderr, "FAULT: %lld events in the staging file, expected %lld\n", copied, events);
    status = 1;
  }

  const std::string bare = (work / "bare.db").string();
  // An existing file would make the CREATE statements fail; removing one that is absent is no
  // error.
  std::filesystem::remove(bare);
  t0 = std::chrono::steady_clock::now();
  long long bare_n = bare_copy(staging, bare);
  double bare_s = seconds_since(t0);
  if (bare_n != events) {
    std::fprintf(stderr, "FAULT: bare copy moved %lld events, expected %lld\n", bare_n, events);
    status = 1;
  }
  // Both rates divide the same expected count, so the ratio equals bare_s / sync_s: 2 s against
  // 0.25 s gives 0.125, which meets the aim. Missing the aim leaves the exit code unchanged.
  double sync_rate = events / sync_s, bare_rate = events / bare_s;
  std::fprintf(stderr, "%lld events: push through the client %8.2f s %10.0f events/s\n", events, sync_s, sync_rate);
  std::fprintf(stderr, "%lld events: bare libsqlite3 copy    %8.2f s %10.0f events/s\n", events, bare_s, bare_rate);
  std::fprintf(stderr, "%lld events: ratio %.3f (aim at least 0.1): %s\n", events, sync_rate / bare_rate,
               sync_rate / bare_rate >= 0.1 ? "met" : "NOT met");
  return status;
}
