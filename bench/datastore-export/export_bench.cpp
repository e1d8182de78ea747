// The datastore's JSON and CSV exports of one bucket of 1,000,000 events into
// a staging file, beside the sqlite3 shell's own CSV output of the same rows
// in the same order into a file in the same folder.
//
//   bench-datastore-export [count] [folder]   (defaults: 1000000, the binary's folder)
#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "../datastore_bench_support.hpp"
#include "tm_datastore/datastore.hpp"
#include "tm_platform/staging_file.hpp"

namespace {

using bench::drain;
using bench::remove_db;
using bench::seconds_since;
using Clock = std::chrono::steady_clock;
// Event times here are whole nanoseconds in 64 bits; even the default million events, spread over
// ten million seconds, end near 1.71e18, well below the limit of about 9.22e18.
constexpr std::int64_t kSecond = 1'000'000'000;
constexpr std::int64_t kStart = 1'700'000'000 * kSecond;

// The bucket through the handle, then the rows in one bare transaction (the
// fill is not what is measured).
void fill(const std::filesystem::path& file, long n) {
  // Starting from no file keeps the row count at exactly n and gives the new bucket row 1, which
  // the INSERT below names as a literal.
  remove_db(file);
  {
    // The handle creates the tables and the bucket row that the bare INSERT relies on, and it is
    // closed before the second connection starts writing.
    auto ds = tm_datastore::Datastore::open(file.string());
    if (!ds.create_bucket(bench::bench_bucket())) std::abort();
    ds.close();
  }
  sqlite3* db = nullptr;
  if (sqlite3_open(file.c_str(), &db) != SQLITE_OK) std::abort();
  // If another connection still holds a lock, SQLite retries for up to five seconds instead of
  // failing at once with a busy error.
  sqlite3_busy_timeout(db, 5000);
  sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
  sqlite3_stmt* s = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO events(bucketrow, starttime, endtime, data) VALUES (1, ?1, ?2, ?3)", -1, &s,
                     nullptr);
  for (long i = 0; i < n; ++i) {
    // Events start 10 s apart and last 9.25 s, which leaves a gap of 0.75 s, so no two overlap.
    std::int64_t start = kStart + i * 10 * kSecond;
    std::string data = "{\"app\":\"editor\",\"title\":\"Editor - file" + std::to_string(i / 10) + ".cpp, line " +
                       std::to_string(i % 97) + "\"}";
    sqlite3_bind_int64(s, 1, start);
    sqlite3_bind_int64(s, 2, start + 9 * kSecond + 250'000'000);
    // SQLITE_TRANSIENT makes SQLite take its own copy of the text, since the string dies at the
    // end of this pass.
    sqlite3_bind_text(s, 3, data.data(), static_cast<int>(data.size()), SQLITE_TRANSIENT);
    if (sqlite3_step(s) != SQLITE_DONE) std::abort();
    // A stepped statement must be reset before new values can be bound to it.
    sqlite3_reset(s);
  }
  sqlite3_finalize(s);
  if (sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) std::abort();
  sqlite3_close(db);
}

}  // namespace

int main(int argc, char** argv) {
  long n = argc > 1 ? std::atol(argv[1]) : 1'000'000;
  std::filesystem::path folder =
      argc > 2 ? std::filesystem::path(argv[2]) : std::filesystem::absolute(argv[0]).parent_path();
  std::filesystem::path file = folder / "bench-export.db";
  fill(file, n);

  auto ds = tm_datastore::Datastore::open(file.string());
  if (!ds.get_buckets()) return 1;
  double json_s = 0, csv_s = 0;
  for (int kind = 0; kind < 2; ++kind) {
    auto f = tm_platform::StagingFile::create(folder);
    if (!f) return 1;
    auto t0 = Clock::now();
    std::size_t bytes = 0;
    if (kind == 0) {
      auto r = ds.export_json(std::string("bench"), std::move(*f));
      if (!r) return 1;
      // The clock is read before drain, so reading the file back only supplies the byte count and
      // adds nothing to the export time.
      json_s = seconds_since(t0);
      bytes = drain(r->file);
    } else {
      auto r = ds.export_csv("bench", std::nullopt, std::nullopt, std::nullopt, std::move(*f));
      if (!r) return 1;
      csv_s = seconds_since(t0);
      bytes = drain(*r);
    }
    double s = kind == 0 ? json_s : csv_s;
    std::printf("%s export      %8.3f s %12.0f events/s %8.1f MB/s (%.0f MB)\n", kind == 0 ? "JSON" : "CSV ", s, n / s,
                bytes / 1e6 / s, bytes / 1e6);
  }
  ds.close();

  std::filesystem::path out = folder / "bench-export-sqlite3.csv";
  std::string cmd = "sqlite3 -csv '" + file.string() +
                    "' 'SELECT id, starttime, endtime, data FROM events WHERE bucketrow = 1 ORDER BY starttime DESC, "
                    "endtime ASC, id ASC' > '" + out.string() + "'";
  auto t0 = Clock::now();
  if (std::system(cmd.c_str()) != 0) return 1;
  double sq = seconds_since(t0);
  auto bytes = std::filesystem::file_size(out);
  std::printf("sqlite3 -csv     %8.3f s %12.0f events/s %8.1f MB/s (%.0f MB)\n", sq, n / sq, bytes / 1e6 / sq,
              bytes / 1e6);
  // With equal row counts the ratio of rates is the inverse ratio of times: 2 s for the shell and
  // 4 s for the export give 0.50.
  std::printf("CSV export at %.2f of the sqlite3 shell's rate; JSON export at %.2f\n", sq / csv_s, sq / json_s);
  std::filesystem::remove(out);
  remove_db(file);
  return 0;
}
