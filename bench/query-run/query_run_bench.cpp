// A typical summary query (query_bucket, flood, filter_keyvals,
// merge_events_by_keys, categorize with 30 rules, sum_durations) over one
// week holding 20,000 window events, run through tm_query::query on a
// reader of a database file. Yardsticks in the same run:
//   (a) a bare libsqlite3 read of the same rows, each data text parsed;
//   (b) `timew summary` over the same intervals, written into a data
//       folder of its own (skipped when timew is not installed).
// The query, the bare read and timew run in turns (timew in every third
// turn), so that a change of load on a shared machine falls on each alike;
// each figure is the median of its runs.
//
//   bench-query-run [events] [runs]   (defaults: 20000, 15)
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <unistd.h>

#include "tm_datastore/datastore.hpp"
#include "tm_models/json.hpp"
#include "tm_models/timeinterval.hpp"
#include "tm_models/timestamp.hpp"
#include "tm_query/run.hpp"
#include "../week_summary.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

using bench::kApps;
using bench::title_of;
constexpr std::int64_t kWeekStart = 1714953600;  // 2024-05-06T00:00:00Z
constexpr std::int64_t kWeek = 7 * 86400;

std::vector<tm_models::Event> make_events(long n) {
  std::vector<tm_models::Event> out;
  out.reserve(n);
  const std::int64_t step_ns = kWeek * 1'000'000'000LL / n;
  for (long i = 0; i < n; ++i) {
    tm_models::Event e;
    e.timestamp = *tm_models::Instant::from_unix_nanos(static_cast<tm_models::i128>(kWeekStart) * 1'000'000'000 + i * step_ns);
    // Gaps of a few seconds, so flood has work to do.
    e.duration = tm_models::Span::from_nanos(step_ns * 85 / 100);
    e.data = tm_models::Json::object({{"app", kApps[i % 20]}, {"title", title_of(i)}});
    out.push_back(std::move(e));
  }
  return out;
}

template <class R>
void must(const R& r, const char* what) {
  if (r) return;
  std::fprintf(stderr, "bench-query-run: %s failed: %s\n", what, r.error().diagnostic().c_str());
  std::exit(1);
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double time_once(const std::function<void()>& f) {
  auto t0 = Clock::now();
  f();
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// Each function once for warming up, then `runs` turns of all of them in
// order; the function i runs in the turns r with r % every[i] == 0. The
// median of each.
std::vector<double> time_in_turns(int runs, const std::vector<std::function<void()>>& fs, const std::vector<int>& every) {
  std::vector<std::vector<double>> t(fs.size());
  for (const auto& f : fs) f();
  for (int r = 0; r < runs; ++r)
    for (std::size_t i = 0; i < fs.size(); ++i)
      if (r % every[i] == 0) t[i].push_back(time_once(fs[i]));
  std::vector<double> out;
  for (auto& v : t) out.push_back(median(v));
  return out;
}

template <class F>
double time_runs(int runs, F&& f) {
  f();  // warm-up
  std::vector<double> t;
  for (int r = 0; r < runs; ++r) {
    auto t0 = Clock::now();
    f();
    t.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  return median(t);
}

// The datastore's window read as a bare loop: the same statement shape, and
// every data text parsed into an event.
std::size_t bare_read(const fs::path& db, std::int64_t start_ns, std::int64_t end_ns) {
  sqlite3* conn = nullptr;
  if (sqlite3_open_v2(db.c_str(), &conn, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) std::abort();
  sqlite3_stmt* s = nullptr;
  sqlite3_prepare_v2(conn,
                     "SELECT e.id, e.starttime, e.endtime, e.data FROM events e JOIN buckets b ON e.bucketrow = b.id "
                     "WHERE b.name = ?1 AND e.endtime >= ?2 AND e.starttime <= ?3 "
                     "ORDER BY e.starttime DESC, e.endtime ASC, e.id ASC",
                     -1, &s, nullptr);
  sqlite3_bind_text(s, 1, "window_bench-host", -1, SQLITE_STATIC);
  sqlite3_bind_int64(s, 2, start_ns);
  sqlite3_bind_int64(s, 3, end_ns);
  std::vector<tm_models::Event> events;
  while (sqlite3_step(s) == SQLITE_ROW) {
    tm_models::Event e;
    e.id = sqlite3_column_int64(s, 0);
    const std::int64_t st = sqlite3_column_int64(s, 1), en = sqlite3_column_int64(s, 2);
    e.timestamp = *tm_models::Instant::from_unix_nanos(st);
    e.duration = tm_models::Span::from_nanos(en - st);
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(s, 3));
    auto data = tm_models::parse_json(std::string_view(text, sqlite3_column_bytes(s, 3)));
    if (!data) std::abort();
    e.data = std::move(*data);
    events.push_back(std::move(e));
  }
  sqlite3_finalize(s);
  sqlite3_close(conn);
  return events.size();
}

// timew's own data files: one "inc" line per interval, tags app and title.
void write_timew(const fs::path& dir, const std::vector<tm_models::Event>& events) {
  fs::create_directories(dir / "data");
  std::ofstream(dir / "timewarrior.cfg") << "";
  std::ofstream out(dir / "data" / "2024-05.data");
  auto stamp = [](tm_models::Instant t) {
    auto c = t.civil();
    return fmt::format("{:04}{:02}{:02}T{:02}{:02}{:02}Z", c.year, c.month, c.day, c.hour, c.minute, c.second);
  };
  for (const auto& e : events) {
    out << "inc " << stamp(e.timestamp) << " - " << stamp(e.calculate_endtime()) << " # "
        << e.data["app"].get<std::string>() << " \"" << e.data["title"].get<std::string>() << "\"\n";
  }
}

}  // namespace

int main(int argc, char** argv) {
  const long n = argc > 1 ? std::atol(argv[1]) : 20000;
  const int runs = argc > 2 ? std::atoi(argv[2]) : 15;
  const fs::path dir = fs::temp_directory_path() / fmt::format("bench-query-run-{}", ::getpid());
  fs::create_directories(dir);
  const fs::path db = dir / "sqlite.db";

  auto events = make_events(n);
  {
    auto writer = tm_datastore::Datastore::open(db.string());
    tm_models::Bucket b;
    b.id = "window_bench-host";
    b._type = "currentwindow";
    b.client = "bench";
    b.hostname = "bench-host";
    must(writer.create_bucket(b), "create_bucket");
    for (std::size_t i = 0; i < events.size(); i += 1000) {
      std::vector<tm_models::Event> chunk(events.begin() + i, events.begin() + std::min(events.size(), i + 1000));
      must(writer.insert_events(b.id, chunk), "insert_events");
    }
    writer.force_commit();
    writer.close();
  }
  // The writer's worker may still hold the file for its last checkpoint
  // just after close() returned.
  auto reader = tm_datastore::Datastore::open_reader(db.string());
  for (int i = 0; i < 500 && !reader; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    reader = tm_datastore::Datastore::open_reader(db.string());
  }
  must(reader, "open_reader");
  const auto period = *tm_models::TimeInterval::parse("2024-05-06T00:00:00+00:00/2024-05-13T00:00:00+00:00");
  const std::string code = bench::summary_query("window_bench-host");

  std::size_t result_events = 0;
  double total = 0;
  auto run_query = [&] {
    auto r = tm_query::query(code, period, *reader, std::nullopt);
    if (!r) {
      std::fprintf(stderr, "query failed: %s\n", r.error().fmt_display().c_str());
      std::abort();
    }
    total = r->as_dict().at("duration").as_number();
    result_events = r->as_dict().at("events").as_list().size();
  };
  std::size_t rows = 0;
  const std::int64_t start_ns = kWeekStart * 1'000'000'000LL, end_ns = (kWeekStart + kWeek) * 1'000'000'000LL;
  auto run_bare = [&] { rows = bare_read(db, start_ns, end_ns); };
  const bool have_timew = std::system("command -v timew >/dev/null 2>&1") == 0;
  const fs::path tw = dir / "timew";
  if (have_timew) write_timew(tw, events);
  const std::string timew_cmd = fmt::format(
      "TIMEWARRIORDB='{}' timew summary 2024-05-06T00:00:00Z - 2024-05-13T00:00:00Z </dev/null >/dev/null 2>&1",
      tw.string());
  auto run_timew = [&] {
    if (std::system(timew_cmd.c_str()) != 0) std::abort();
  };
  std::vector<std::function<void()>> turns = {run_query, run_bare};
  std::vector<int> every = {1, 1};
  if (have_timew) {
    turns.push_back(run_timew);
    every.push_back(3);
  }
  const auto medians = time_in_turns(runs, turns, every);
  const double query_ms = medians[0];
  const double bare_ms = medians[1];
  const double read_only_ms = time_runs(runs, [&] {
    auto r = tm_query::query("RETURN = query_bucket(\"window_bench-host\");", period, *reader, std::nullopt);
    if (!r) std::abort();
  });
  const double get_events_ms = time_runs(runs, [&] {
    if (!reader->get_events("window_bench-host", period.start, period.end, std::nullopt)) std::abort();
  });
  // Where the time goes: each prefix of the pipeline on its own.
  std::vector<std::pair<std::string, double>> prefixes;
  {
    std::string prefix;
    std::size_t pos = 0;
    for (int line = 0; line < 5; ++line) {
      const std::size_t nl = code.find('\n', pos);
      prefix += code.substr(pos, nl + 1 - pos);
      pos = nl + 1;
      const std::string step = prefix + "RETURN = 1;";
      const double ms = time_runs(runs, [&] {
        if (!tm_query::query(step, period, *reader, std::nullopt)) std::abort();
      });
      const std::size_t open = prefix.rfind("= ") + 2;
      prefixes.emplace_back(prefix.substr(open, prefix.find('(', open) - open), ms);
    }
  }
  reader->close();

  std::printf("events %ld, rows read %zu, result %zu events, %.0f s in total\n", n, rows, result_events, total);
  std::printf("summary query                 %8.2f ms\n", query_ms);
  std::printf("  query_bucket alone          %8.2f ms\n", read_only_ms);
  std::printf("  Datastore::get_events alone %8.2f ms\n", get_events_ms);
  for (const auto& [name, ms] : prefixes) std::printf("  up to %-21s %8.2f ms\n", name.c_str(), ms);
  std::printf("(a) bare libsqlite3 read      %8.2f ms   query / (a) = %.2f\n", bare_ms, query_ms / bare_ms);

  if (have_timew) {
    const double timew_ms = medians[2];
    std::printf("(b) timew summary             %8.2f ms   (b) / query = %.2f\n", timew_ms, timew_ms / query_ms);
  } else {
    std::printf("(b) timew not installed; skipped\n");
  }
  fs::remove_all(dir);
  return 0;
}
