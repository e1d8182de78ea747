// Whether a bucket with a long history answers as fast as a short one: two
// database files written through the Datastore at the same density (20,000
// window events a week, as in query-run), a small one (100,000 events, five
// weeks) and a large one (10,000,000 events, nearly ten years). On each, in
// turns (the files swap places every turn, so that a change of load on a
// shared machine falls on both alike):
//   (1) the week summary query of query-run over a week in the middle of the
//       data and over the last week;
//   (2) get_events (the GET listing, clipped) over one day and one hour of
//       those weeks;
//   (3) heartbeats after the bucket's last event through the writer's handle.
// The writer is the file's sole writer and the reader is opened through it,
// as in the server, so window reads are bounded by the bucket's longest
// event. Each file is written, then opened again, so the first window read
// finds the bound unknown and computes it (a pass over the bucket's index):
// that read is timed on its own, once.
// Every week holds the same events at the same offsets, so each answer must
// be the same on both files; the program stops when one differs. Each figure
// is the median of its runs, with the range of the per-turn ratios.
//
//   bench-query-scale [large] [small] [runs] [folder]
//   (defaults 10000000, 100000, 7, a new folder in $TMPDIR; counts are cut
//   to whole weeks). The database files go at the end, also on a failure,
//   and so does the folder when the program made it.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "../datastore_bench_support.hpp"
#include "../week_summary.hpp"
#include "tm_datastore/datastore.hpp"
#include "tm_models/json.hpp"
#include "tm_models/timeinterval.hpp"
#include "tm_platform/dir_ops.hpp"
#include "tm_platform/file_size.hpp"
#include "tm_platform/free_space.hpp"
#include "tm_platform/log.hpp"
#include "tm_platform/process_id.hpp"
#include "tm_query/run.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using tm_models::Event;
using tm_models::Instant;
using tm_models::Json;

using bench::kApps;
using bench::title_of;
constexpr const char* kBucket = "window_bench-host";
constexpr std::int64_t kSec = 1'000'000'000;
constexpr std::int64_t kHour = 3600 * kSec;
constexpr std::int64_t kDay = 24 * kHour;
constexpr std::int64_t kWeek = 7 * kDay;
constexpr long kPerWeek = 20'000;
constexpr std::int64_t kStep = kWeek / kPerWeek;   // 30.24 s, exactly
constexpr std::int64_t kStart = 1'420'416'000 * kSec;  // 2015-01-05T00:00:00Z, a Monday
constexpr long kHeartbeats = 3'000;
constexpr long kInsertChunk = 10'000;
// Rows, two indexes and the WAL, with room to spare.
constexpr std::uint64_t kBytesPerEvent = 400;

// Event i of a bucket; its data depends only on its place in its week.
Event event_at(long i) {
  const long j = i % kPerWeek;
  Event e;
  e.timestamp = *Instant::from_unix_nanos(kStart + i * kStep);
  // Gaps of a few seconds, so flood has work to do.
  e.duration = tm_models::Span::from_nanos(kStep * 85 / 100);
  e.data = Json::object();
  e.data["app"] = kApps[j % 20];
  e.data["title"] = title_of(j);
  return e;
}

// What clean_up() removes: the database files, and the folder when this
// program made it. A few GB that must not stay behind after a failure.
std::vector<fs::path> g_files;
std::optional<fs::path> g_own_folder;

void clean_up() {
  for (const auto& f : g_files) bench::remove_db(f);
  g_files.clear();
  if (g_own_folder) tm_platform::remove_tree(*g_own_folder);
  g_own_folder.reset();
}

[[noreturn]] void fail(const std::string& why) {
  std::fprintf(stderr, "bench-query-scale: %s\n", why.c_str());
  clean_up();
  std::exit(1);
}

template <class R>
void must(const R& r, const char* what) {
  if (!r) fail(fmt::format("{} failed: {}", what, r.error().diagnostic()));
}

Instant at(std::int64_t ns) { return *Instant::from_unix_nanos(ns); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// One database file with its writer (kept open from the first insert, so
// that no integrity check of the whole file runs beside the timed part) and
// a reader, as the server holds them.
struct Store {
  std::string label;
  long events = 0;
  fs::path db;
  std::optional<tm_datastore::Datastore> writer, reader;
  std::int64_t next_heartbeat = 0;  // after the data, moved on by each turn
  long heartbeat_title = 0;
  double first_read_ms = 0;  // the first window read after opening: it computes the bound

  long weeks() const { return events / kPerWeek; }
  std::int64_t week_start(long k) const { return kStart + k * kWeek; }
};

tm_datastore::LegacyImportOptions sole_writer() {
  tm_datastore::LegacyImportOptions o;
  o.sole_writer = true;
  return o;
}

// Opens the writer again, and waits for the integrity check that the opening
// starts to pass over the file, so it runs beside nothing timed.
void reopen(Store& s) {
  s.writer->close();
  s.writer.reset();
  tm_platform::log::ScopedCapture capture(tm_platform::log::Level::Info, "tm_datastore::worker");
  s.writer.emplace(tm_datastore::Datastore::open(s.db.string(), sole_writer()));
  must(s.writer->force_commit(), "force_commit");
  for (int i = 0; i < 60'000 && capture.sink().count("integrity check") == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (capture.sink().count("passed") == 0) fail(s.label + ": the integrity check did not pass");
}

void build(Store& s) {
  auto t0 = Clock::now();
  s.writer.emplace(tm_datastore::Datastore::open(s.db.string(), sole_writer()));
  tm_models::Bucket b;
  b.id = kBucket;
  b._type = "currentwindow";
  b.client = "bench";
  b.hostname = "bench-host";
  must(s.writer->create_bucket(b), "create_bucket");
  std::vector<Event> chunk;
  for (long i = 0; i < s.events; i += kInsertChunk) {
    chunk.clear();
    for (long k = i; k < std::min(s.events, i + kInsertChunk); ++k) chunk.push_back(event_at(k));
    must(s.writer->insert_events(kBucket, chunk), "insert_events");
  }
  must(s.writer->force_commit(), "force_commit");
  const double secs = bench::seconds_since(t0);
  reopen(s);
  auto reader = s.writer->open_readers();
  must(reader, "open_readers");
  s.reader.emplace(std::move(*reader));
  // An hour in the middle week, as the timed listing reads it.
  const std::int64_t ws = s.week_start(s.weeks() / 2) + 3 * kDay + 12 * kHour;
  auto first = Clock::now();
  must(s.reader->get_events(kBucket, at(ws), at(ws + kHour), std::nullopt), "get_events");
  s.first_read_ms = std::chrono::duration<double, std::milli>(Clock::now() - first).count();
  auto count = s.reader->get_event_count(kBucket, std::nullopt, std::nullopt);
  must(count, "get_event_count");
  if (*count != s.events) fail(fmt::format("{} holds {} events, not {}", s.label, *count, s.events));
  s.next_heartbeat = kStart + s.events * kStep + kHour;
  std::uint64_t bytes = 0;
  for (const char* suffix : {"", "-wal"})
    if (auto n = tm_platform::file_size(s.db.string() + suffix, true)) bytes += *n;
  std::printf("%s: %ld events (%ld weeks) written in %.1f s (%.0f events/s), %.0f MB\n", s.label.c_str(), s.events,
              s.weeks(), secs, s.events / secs, bytes / 1e6);
  std::fflush(stdout);
}

// What a measure hands back for the comparison of the two files: the same
// text on both, or the program stops.
using Measure = std::function<std::string(Store&)>;

Measure summary(std::function<long(const Store&)> week) {
  return [week, code = bench::summary_query(kBucket)](Store& s) {
    const std::int64_t ws = s.week_start(week(s));
    const tm_models::TimeInterval period{at(ws), at(ws + kWeek)};
    auto r = tm_query::query(code, period, *s.reader, std::nullopt);
    if (!r) fail("query failed: " + r.error().fmt_display());
    return fmt::format("{} events, {:.3f} s", r->as_dict().at("events").as_list().size(),
                       r->as_dict().at("duration").as_number());
  };
}

// get_events over [offset, offset + length) within a week; the answer names
// the count, the summed clipped durations and where the first and last
// events lie in the window, so a shifted or cut window shows.
Measure listing(std::function<long(const Store&)> week, std::int64_t offset, std::int64_t length) {
  return [=](Store& s) {
    const std::int64_t ws = s.week_start(week(s)) + offset;
    auto r = s.reader->get_events(kBucket, at(ws), at(ws + length), std::nullopt);
    must(r, "get_events");
    tm_models::i128 total = 0;
    for (const auto& e : *r) total += e.duration.total_nanos();
    if (r->empty()) return std::string("0 events");
    return fmt::format("{} events, {} ns, newest at +{} ns, oldest at +{} ns, newest title \"{}\"", r->size(),
                       static_cast<long long>(total),
                       static_cast<long long>(r->front().timestamp.unix_nanos() - ws),
                       static_cast<long long>(r->back().timestamp.unix_nanos() - ws),
                       r->front().data["title"].get<std::string>());
  };
}

// kHeartbeats heartbeats one second apart after the bucket's last event; a
// new title every tenth one, so about one in ten stores a new event.
std::string heartbeats(Store& s) {
  long stored = 0;
  std::optional<std::int64_t> last_id;
  tm_models::i128 last_duration = 0;
  for (long k = 0; k < kHeartbeats; ++k) {
    Event e;
    e.timestamp = at(s.next_heartbeat + k * kSec);
    e.data = Json::object();
    e.data["app"] = "editor";
    e.data["title"] = fmt::format("file{}.cpp", (s.heartbeat_title + k) / 10);
    auto r = s.writer->heartbeat(kBucket, std::move(e), 2.0);
    must(r, "heartbeat");
    if (r->id != last_id) ++stored;
    last_id = r->id;
    last_duration = r->duration.total_nanos();
  }
  must(s.writer->force_commit(), "force_commit");
  // The next turn starts an hour later with a title of its own.
  s.next_heartbeat += kHeartbeats * kSec + kHour;
  s.heartbeat_title += kHeartbeats + 10;
  return fmt::format("{} events stored, the last {} ns long", stored, static_cast<long long>(last_duration));
}

struct Row {
  std::string name;
  Measure run;
  std::vector<double> ms[2];
  std::string answer;
};

double time_ms(const Measure& m, Store& s, std::string& answer) {
  auto t0 = Clock::now();
  answer = m(s);
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
  const long large_arg = argc > 1 ? std::atol(argv[1]) : 10'000'000;
  const long small_arg = argc > 2 ? std::atol(argv[2]) : 100'000;
  const int runs = std::max(argc > 3 ? std::atoi(argv[3]) : 7, 1);
  Store stores[2];
  stores[0].events = small_arg / kPerWeek * kPerWeek;
  stores[1].events = large_arg / kPerWeek * kPerWeek;
  // Three weeks at least, so that the middle week is followed by another
  // (the last week's summary differs: nothing after it for flood to reach).
  if (stores[0].events < 3 * kPerWeek || stores[1].events < stores[0].events) {
    std::fprintf(stderr, "bench-query-scale: need at least 3 weeks (%ld events) and large >= small\n", 3 * kPerWeek);
    return 2;
  }
  fs::path dir;
  if (argc > 4) {
    dir = argv[4];
  } else {
    dir = fs::temp_directory_path() / fmt::format("bench-query-scale-{}", tm_platform::process_id());
    if (auto ec = tm_platform::make_dir(dir)) fail(fmt::format("cannot make {}: {}", dir.string(), ec.message()));
    g_own_folder = dir;
  }
  const std::uint64_t need = kBytesPerEvent * static_cast<std::uint64_t>(stores[0].events + stores[1].events);
  auto free = tm_platform::free_bytes(dir);
  if (!free) fail(fmt::format("cannot read the free space of {}: {}", dir.string(), free.error().message()));
  if (*free < need)
    fail(fmt::format("{} has {:.1f} GB free, the files need about {:.1f} GB", dir.string(), *free / 1e9, need / 1e9));
  for (int i = 0; i < 2; ++i) {
    stores[i].label = i == 0 ? "small" : "large";
    stores[i].db = dir / fmt::format("{}.db", stores[i].label);
    g_files.push_back(stores[i].db);
    build(stores[i]);
  }

  auto middle = [](const Store& s) { return s.weeks() / 2; };
  auto last = [](const Store& s) { return s.weeks() - 1; };
  std::vector<Row> rows;
  rows.push_back({"week summary, middle week", summary(middle), {}, {}});
  rows.push_back({"week summary, last week", summary(last), {}, {}});
  rows.push_back({"get_events, a day in the middle week", listing(middle, 3 * kDay, kDay), {}, {}});
  rows.push_back({"get_events, the last day", listing(last, 6 * kDay, kDay), {}, {}});
  rows.push_back({"get_events, an hour in the middle week", listing(middle, 3 * kDay + 12 * kHour, kHour), {}, {}});
  rows.push_back({"get_events, the last hour", listing(last, 6 * kDay + 23 * kHour, kHour), {}, {}});
  rows.push_back({fmt::format("{} heartbeats after the end", kHeartbeats), heartbeats, {}, {}});

  // Turn 0 warms up and is not counted; in odd turns the large file goes
  // first.
  for (int turn = 0; turn <= runs; ++turn) {
    for (auto& row : rows) {
      for (int k = 0; k < 2; ++k) {
        const int i = turn % 2 ? 1 - k : k;
        std::string answer;
        const double ms = time_ms(row.run, stores[i], answer);
        if (row.answer.empty()) row.answer = answer;
        if (answer != row.answer)
          fail(fmt::format("{} differs: the {} file gives \"{}\", expected \"{}\"", row.name, stores[i].label, answer,
                           row.answer));
        if (turn > 0) row.ms[i].push_back(ms);
      }
    }
  }
  for (auto& s : stores) {
    s.reader->close();
    s.writer->close();
  }

  std::printf("\nmedians of %d turns; the ratio is large / small (aim: about 1.1)\n", runs);
  std::printf("%-42s %10s %10s %8s  %s\n", "", fmt::format("{}k", stores[0].events / 1000).c_str(),
              fmt::format("{}k", stores[1].events / 1000).c_str(), "ratio", "turns");
  for (const auto& row : rows) {
    std::vector<double> ratios;
    for (std::size_t r = 0; r < row.ms[0].size(); ++r) ratios.push_back(row.ms[1][r] / row.ms[0][r]);
    const double a = median(row.ms[0]), b = median(row.ms[1]);
    std::printf("%-42s %7.2f ms %7.2f ms %7.2fx  %.2f-%.2f\n", row.name.c_str(), a, b, b / a,
                *std::min_element(ratios.begin(), ratios.end()), *std::max_element(ratios.begin(), ratios.end()));
  }
  std::printf("%-42s %7.2f ms %7.2f ms %7.2fx  once\n", "first window read after opening (the scan)",
              stores[0].first_read_ms, stores[1].first_read_ms, stores[1].first_read_ms / stores[0].first_read_ms);
  std::printf("\nanswers (the same on both files):\n");
  for (const auto& row : rows) std::printf("  %-40s %s\n", row.name.c_str(), row.answer.c_str());

  clean_up();
  return 0;
}
