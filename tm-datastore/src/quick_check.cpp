/*
 * Runs SQLite's quick_check on a database file from a thread of its own and logs whether it
 * passed, failed, was stopped or could not run. The checking thread and whoever stops it share a
 * QuickCheckStop, whose mutex guards the stop flag and the connection handle. A stop can thus
 * interrupt a running statement, cut short a wait for a lock, or keep a check from starting. The
 * handle is attached before the statement runs and detached before the connection closes.
 */
#include <sqlite3.h>

#include <algorithm>

#include <fmt/format.h>

#include "worker.hpp"
#include "tm_platform/fatal.hpp"
#include "tm_platform/log.hpp"

namespace tm_datastore {

namespace {
constexpr const char* kTarget = "tm_datastore::worker";

bool is_corruption(const SqliteError& e) { return e.code == SQLITE_CORRUPT || e.code == SQLITE_NOTADB; }

std::string problem_line(const SqliteError& e) {
  return e.message.empty() ? sqlite_code_text(e.extended_code) : e.message;
}
}  // namespace

// Picks the largest unit that fits and prints the remainder as a decimal fraction; negative
// durations count as zero. 1'050'000 ns gives "1.05ms" and 0 gives "0ns".
std::string format_elapsed(std::chrono::nanoseconds d) {
  long long ns = d.count();
  if (ns < 0) ns = 0;
  struct Unit {
    long long size;
    const char* suffix;
  };
  static const Unit units[] = {{1'000'000'000, "s"}, {1'000'000, "ms"}, {1'000, "µs"}, {1, "ns"}};
  for (const auto& u : units) {
    if (ns < u.size && u.size != 1) continue;
    std::string out = std::to_string(ns / u.size);
    long long frac = ns % u.size;
    if (frac) {
      int digits = 0;
      for (long long s = u.size; s > 1; s /= 10) ++digits;
      // Padding to the unit's digit count keeps the place value: 50'000 ns left over from a
      // millisecond becomes "050000", then "05", where unpadded digits would read as .5.
      std::string f = fmt::format("{:0{}}", frac, digits);
      while (!f.empty() && f.back() == '0') f.pop_back();
      out += '.' + f;
    }
    return out + u.suffix;
  }
  return "0ns";
}

void QuickCheckStop::request() {
  std::lock_guard lock(mu_);
  requested_ = true;
  if (db_) sqlite3_interrupt(db_);
  stopped_.notify_all();
}

bool QuickCheckStop::requested() const {
  std::lock_guard lock(mu_);
  return requested_;
}

bool QuickCheckStop::attach(sqlite3* db) {
  std::lock_guard lock(mu_);
  // Catches a stop that came before there was a handle for request() to interrupt.
  if (requested_) return false;
  db_ = db;
  return true;
}

void QuickCheckStop::detach() {
  std::lock_guard lock(mu_);
  db_ = nullptr;
}

int QuickCheckStop::wait_for_lock(void* self, int attempts) {
  // SQLite's own busy time-out's steps, 5 s in all.
  static constexpr int kDelaysMs[] = {1, 2, 5, 10, 15, 20, 25, 25, 25, 50, 50, 100};
  constexpr int kSteps = sizeof kDelaysMs / sizeof kDelaysMs[0];
  constexpr int kTotalMs = 5000;
  int waited = 0;
  for (int i = 0; i < attempts; ++i) waited += i < kSteps ? kDelaysMs[i] : kDelaysMs[kSteps - 1];
  // The twelve listed steps add up to 328 ms and 46 waits of 100 ms follow; at attempts 58, 4928
  // ms are used and the last 72 remain, and at 59 the delay is negative, which gives up.
  int delay = std::min(attempts < kSteps ? kDelaysMs[attempts] : kDelaysMs[kSteps - 1], kTotalMs - waited);
  if (delay <= 0) return 0;
  auto* stop = static_cast<QuickCheckStop*>(self);
  std::unique_lock lock(stop->mu_);
  // 0 makes SQLite give up with a busy error, 1 makes it try the lock again. The wait releases
  // mu_, so request() can take it and end the wait early.
  return stop->stopped_.wait_for(lock, std::chrono::milliseconds(delay), [&] { return stop->requested_; }) ? 0 : 1;
}

// An empty list means the check passed. Corruption met while opening, preparing or stepping comes
// back as a problem line, which leaves the error side for failures such as a lock or an interrupt.
SqlResult<std::vector<std::string>> quick_check(const std::string& path, QuickCheckStop* stop) {
  std::vector<std::string> rows;
  auto conn = Connection::open(path, SQLITE_OPEN_READONLY);
  if (!conn) {
    if (is_corruption(conn.error())) return std::vector<std::string>{problem_line(conn.error())};
    return std::unexpected(conn.error());
  }
  // Declared after conn and so destroyed before it: on each return path the handle is withdrawn
  // from stop before the connection closes, and request() cannot interrupt a closed one.
  struct Detach {
    QuickCheckStop* stop;
    ~Detach() {
      if (stop) stop->detach();
    }
  } detach{nullptr};
  if (stop) {
    sqlite3* db = (*conn)->raw();
    if (!stop->attach(db)) return std::unexpected(SqliteError{SQLITE_INTERRUPT, SQLITE_INTERRUPT, "interrupted"});
    detach.stop = stop;
    sqlite3_busy_handler(db, &QuickCheckStop::wait_for_lock, stop);
    // An interrupt that came before the statement started is forgotten when
    // it starts; this catches it at the statement's first steps.
    sqlite3_progress_handler(
        db, 1, [](void* s) { return static_cast<QuickCheckStop*>(s)->requested() ? 1 : 0; }, stop);
  } else if (auto r = (*conn)->busy_timeout(5000); !r) {
    return std::unexpected(r.error());
  }
  auto s = (*conn)->prepare("PRAGMA quick_check(20)");
  if (!s) {
    if (is_corruption(s.error())) return std::vector<std::string>{problem_line(s.error())};
    return std::unexpected(s.error());
  }
  for (;;) {
    auto row = s->step();
    if (!row) {
      if (is_corruption(row.error())) return std::vector<std::string>{problem_line(row.error())};
      return std::unexpected(row.error());
    }
    if (!*row) break;
    auto t = s->column_text(0);
    rows.push_back(t ? *t : std::string());
  }
  if (rows.size() == 1 && rows[0] == "ok") rows.clear();
  return rows;
}

void quick_check_thread(std::string path, QuickCheckStop* stop) {
  tm_platform::set_thread_name("tm-datastore-quick-check");
  tm_platform::set_os_thread_name("tm-ds-check");  // the full name has more than the OS's 15 bytes
  auto started = std::chrono::steady_clock::now();
  auto result = quick_check(path, stop);
  // An interrupted check comes back as an error, so the stop is tested before the warning below. A
  // check that finished despite the request is still reported.
  if (!result && stop && stop->requested()) {
    TM_INFO(kTarget, "Database integrity check stopped before it finished");
    return;
  }
  if (!result) {
    TM_WARN(kTarget, "Could not run database integrity check on {}: {}", path, result.error().text());
    return;
  }
  if (result->empty()) {
    TM_INFO(kTarget, "Database integrity check (quick_check) passed in {}",
            format_elapsed(std::chrono::steady_clock::now() - started));
    return;
  }
  std::string joined;
  for (std::size_t i = 0; i < result->size(); ++i) joined += (i ? "; " : "") + (*result)[i];
  TM_ERROR(kTarget,
           "Database integrity check FAILED for {}: {}. Timora may be slow or lose data. Stop tm-server, back up the "
           "file, then recover it with `sqlite3 <db> .recover | sqlite3 <new db>` (https://www.sqlite.org/recovery.html) "
           "or restore a backup.",
           path, joined);
}

// The thread holds this and the address of stop_, so the object must stay in place until stop()
// has joined.
QuickCheckThread::QuickCheckThread(std::string path)
    : thread_([this, path = std::move(path)]() mutable { quick_check_thread(std::move(path), &stop_); }) {}

void QuickCheckThread::stop() {
  if (!thread_.joinable()) return;
  stop_.request();
  thread_.join();
}

}  // namespace tm_datastore
