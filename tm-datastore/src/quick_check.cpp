#include <sqlite3.h>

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
      std::string f = fmt::format("{:0{}}", frac, digits);
      while (!f.empty() && f.back() == '0') f.pop_back();
      out += '.' + f;
    }
    return out + u.suffix;
  }
  return "0ns";
}

SqlResult<std::vector<std::string>> quick_check(const std::string& path) {
  std::vector<std::string> rows;
  auto conn = Connection::open(path, SQLITE_OPEN_READONLY);
  if (!conn) {
    if (is_corruption(conn.error())) return std::vector<std::string>{problem_line(conn.error())};
    return std::unexpected(conn.error());
  }
  if (auto r = (*conn)->busy_timeout(5000); !r) return std::unexpected(r.error());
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

void quick_check_thread(std::string path) {
  tm_platform::set_thread_name("tm-datastore-quick-check");
  auto started = std::chrono::steady_clock::now();
  auto result = quick_check(path);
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

}  // namespace tm_datastore
