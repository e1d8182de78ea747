// The notifier's category times of one day (20,000 window events), asked
// through category_durations' query with the cache bypassed (the
// always-active pattern's GET, then the query), beside a bare libcurl loop
// making the same two requests to the same server in the same run. The aim:
// at least 0.9 of the bare loop's rate. The two alternate in
// blocks, so that the load of a shared machine falls on both alike.
//
//   bench-notify-query PORT [ROUNDS] [BLOCKS]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <curl/curl.h>

#include "tm_client/blocking.hpp"
#include "tm_notify/notifier.hpp"
#include "tm_notify/queries.hpp"

namespace {

using clock_type = std::chrono::steady_clock;
// Seeding sends only full batches of 1000, so this must stay a multiple of 1000; 20,000 makes
// exactly 20 batches.
constexpr int kEvents = 20000;
constexpr const char* kHost = "bench";

// The seeded day begins at 04:00, not midnight. Seeding and the notifier's queries both start from
// this instant, and the date must agree with the one given to day_range in main.
tm_models::Instant day_start() { return *tm_models::Instant::from_civil(2025, 3, 10, 4, 0, 0, 0); }

// The seconds are scaled to nanoseconds and any remaining fraction is cut off: 3600 becomes
// 3,600,000,000,000.
tm_models::Event event(tm_models::Instant at, double seconds, tm_models::Json data) {
  tm_models::Event e;
  e.timestamp = at;
  e.duration = tm_models::Span::from_nanos(static_cast<std::int64_t>(seconds * 1e9));
  e.data = std::move(data);
  return e;
}

bool seed(const tm_client::blocking::TmClient& c) {
  const std::string window = std::string("tm-watcher-window_") + kHost, afk = std::string("tm-watcher-afk_") + kHost;
  if (!c.create_bucket(window, "currentwindow") || !c.create_bucket(afk, "afkstatus")) return false;
  const char* apps[] = {"vim", "Firefox", "Thunderbird", "Telegram", "Gimp", "Spotify", "terminal", "Blender"};
  const char* titles[] = {"main.cpp", "YouTube - talk", "Inbox", "Chat", "logo.xcf", "Playlist", "make", "scene"};
  // For 20,000 events the step is 4.32 s, and each event lasts one step, so they run back to back
  // and fill 24 hours.
  const double step = 86400.0 / kEvents;
  std::vector<tm_models::Event> batch;
  for (int i = 0; i < kEvents; ++i) {
    tm_models::Json data;
    // The title moves on only after all eight apps have had a turn, giving 64 pairs before a
    // repeat. Event 10 is Thunderbird (10 % 8 = 2) with "YouTube - talk" (10 / 8 = 1).
    data["app"] = apps[i % 8];
    data["title"] = titles[(i / 8) % 8];
    batch.push_back(event(day_start().saturating_add(tm_models::Span::from_nanos(static_cast<std::int64_t>(i * step * 1e9))),
                          step, std::move(data)));
    if (batch.size() == 1000) {
      if (!c.insert_events(window, batch)) return false;
      batch.clear();
    }
  }
  // Away one hour in four.
  std::vector<tm_models::Event> status;
  // Hours 3, 7, 11, 15, 19 and 23 after the day's start are away, which leaves 18 active hours.
  for (int h = 0; h < 24; ++h) {
    tm_models::Json data;
    data["status"] = h % 4 == 3 ? "afk" : "not-afk";
    status.push_back(event(day_start().saturating_add(tm_models::Span::seconds(h * 3600)), 3600, std::move(data)));
  }
  return c.insert_events(afk, status).has_value();
}

// libcurl may deliver one reply in several pieces, so each is appended, and the caller clears the
// string between requests. Returning any number other than size * n would make libcurl abort the
// transfer.
std::size_t keep(char* p, std::size_t size, std::size_t n, void* out) {
  static_cast<std::string*>(out)->append(p, size * n);
  return size * n;
}

// After setup the handle holds the address of reply, so the object must stay where it is while the
// handle is in use. The header list is not copied by libcurl either and has to outlive the
// transfers.
struct Bare {
  CURL* h = nullptr;
  curl_slist* headers = nullptr;
  std::string reply;
};

void bare_setup(Bare& b, const std::string& url, const std::string& body) {
  b.h = curl_easy_init();
  b.headers = curl_slist_append(nullptr, "Content-Type: application/json");
  // A header name with nothing after the colon tells libcurl to leave that header out, so a larger
  // body is not held back waiting for a 100 Continue answer.
  b.headers = curl_slist_append(b.headers, "Expect:");
  curl_easy_setopt(b.h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(b.h, CURLOPT_NOSIGNAL, 1L);
  // The asterisk matches every host, so a proxy set in the environment cannot get between the loop
  // and the server.
  curl_easy_setopt(b.h, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(b.h, CURLOPT_HTTPHEADER, b.headers);
  // The size must be set before COPYPOSTFIELDS, which uses it to decide how many bytes to copy.
  // The copy lets the body string go away after setup.
  curl_easy_setopt(b.h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(b.h, CURLOPT_COPYPOSTFIELDS, body.c_str());
  curl_easy_setopt(b.h, CURLOPT_WRITEFUNCTION, keep);
  curl_easy_setopt(b.h, CURLOPT_WRITEDATA, &b.reply);
}

// With no body set, libcurl sends a GET. No header list is made, so only the handle needs freeing
// later.
void get_setup(Bare& b, const std::string& url) {
  b.h = curl_easy_init();
  curl_easy_setopt(b.h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(b.h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(b.h, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(b.h, CURLOPT_WRITEFUNCTION, keep);
  curl_easy_setopt(b.h, CURLOPT_WRITEDATA, &b.reply);
}

// `setting`, when given, is fetched before each query, as the notifier
// fetches the always-active pattern for every query it builds.
double bare_block(Bare& b, long count, Bare* setting = nullptr) {
  const auto t0 = clock_type::now();
  for (long i = 0; i < count; ++i) {
    if (setting) {
      setting->reply.clear();
      // Only a transport failure ends the run here; an HTTP error status still counts as a
      // completed request.
      if (curl_easy_perform(setting->h) != CURLE_OK) {
        std::fprintf(stderr, "bare loop: setting %ld failed\n", i);
        std::exit(1);
      }
    }
    b.reply.clear();
    long code = 0;
    // The status is asked for only after a successful transfer, so a transport failure is reported
    // with status 0.
    if (curl_easy_perform(b.h) != CURLE_OK || (curl_easy_getinfo(b.h, CURLINFO_RESPONSE_CODE, &code), code != 200)) {
      std::fprintf(stderr, "bare loop: request %ld failed (status %ld)\n", i, code);
      std::exit(1);
    }
  }
  return std::chrono::duration<double>(clock_type::now() - t0).count();
}

double notifier_block(tm_notify::CategoryQueries& q, long count, double& all) {
  const auto t0 = clock_type::now();
  for (long i = 0; i < count; ++i) {
    auto r = q.query_category_times(day_start());
    if (!r) {
      std::fprintf(stderr, "notifier: query %ld failed: %s\n", i, r.error().message.c_str());
      std::exit(1);
    }
    // The last total is handed back so that main can compare it with the total in the bare loop's
    // reply.
    all = r->at("All");
  }
  return std::chrono::duration<double>(clock_type::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s PORT [ROUNDS] [BLOCKS]\n", argv[0]);
    return 2;
  }
  const auto port = static_cast<std::uint16_t>(std::atoi(argv[1]));
  const long rounds = argc > 2 ? std::atol(argv[2]) : 2000;
  const int blocks = argc > 3 ? std::atoi(argv[3]) : 10;
  auto c = tm_client::blocking::TmClient::create_loopback(port, "bench-notify-query");
  if (!c) {
    std::fprintf(stderr, "client: %s\n", c.error().to_string().c_str());
    return 1;
  }
  if (!seed(*c)) {
    std::fprintf(stderr, "seeding failed\n");
    return 1;
  }
  const std::string query_url = c->client().api_url({"query"});
  auto stored = c->get_event_count(std::string("tm-watcher-window_") + kHost, std::nullopt, std::nullopt);
  // The count must match exactly, so a bucket that already held other events stops the run before
  // anything is timed.
  if (!stored || *stored != kEvents) {
    std::fprintf(stderr, "seeding stored %lld window events, not %d\n", stored ? static_cast<long long>(*stored) : -1LL,
                 kEvents);
    return 1;
  }
  tm_notify::NotifierOptions options;
  options.zone = tm_platform::TimeZone::utc();
  // The client moves into the notifier here, so the URL and the count are taken from it
  // beforehand, and later calls go through notifier.server().
  tm_notify::Notifier notifier(std::move(*c), std::string(kHost), std::move(options));
  tm_notify::CategoryQueries& q = notifier.queries();

  // The bare loop posts exactly the body the notifier sends.
  auto program = tm_notify::category_program(notifier.server(), kHost);
  auto range = tm_notify::day_range({2025, 3, 10}, tm_platform::TimeZone::utc());
  if (!program || !range) return 1;
  const std::string body = tm_client::query_body(*program, {tm_models::TimeInterval{range->start, range->end}});
  Bare bare, setting;
  bare_setup(bare, query_url, body);
  // Dropping the five letters of "query" leaves the API base with its trailing slash, to which the
  // setting's path is added.
  get_setup(setting, query_url.substr(0, query_url.size() - 5) + "settings/always_active_pattern");

  // Warm-up: the server's first read of the day is not what is measured.
  double all = 0;
  bare_block(bare, 3, &setting);
  notifier_block(q, 3, all);
  // Integer division drops the remainder, and each block runs at least one query: 2005 rounds in
  // 10 blocks make 200 each, while 5 rounds in 10 blocks make 1 each.
  const long per_block = std::max(1L, rounds / blocks);
  // The extremes start out of reach on purpose, so the first block replaces both.
  double both_secs = 0, post_secs = 0, lib_secs = 0, lo = 1e9, hi = 0;
  for (int b = 0; b < blocks; ++b) {
    const double bs = bare_block(bare, per_block, &setting);
    const double ls = notifier_block(q, per_block, all);
    // This third timing leaves out the setting's GET, showing what that extra request costs. It
    // also leaves the last query reply in bare.reply, which is parsed after the loop.
    post_secs += bare_block(bare, per_block);
    both_secs += bs;
    lib_secs += ls;
    if (std::getenv("BENCH_VERBOSE")) std::fprintf(stderr, "block %d: bare %.4f s, notifier %.4f s\n", b, bs, ls);
    // Both sides do the same number of queries, so bare time over notifier time equals notifier
    // rate over bare rate: 1.0 s against 1.25 s gives 0.80.
    lo = std::min(lo, bs / ls);
    hi = std::max(hi, bs / ls);
  }
  // Both asked the same question: the bare reply holds the same total.
  auto reply = tm_models::parse_json(bare.reply);
  curl_slist_free_all(bare.headers);
  curl_easy_cleanup(bare.h);
  curl_easy_cleanup(setting.h);
  // The shape checks come first so that the element is read only from a non-empty array. The
  // totals are compared exactly, without a tolerance, and a total of zero is refused because two
  // empty answers would also agree.
  if (!reply || !reply->is_array() || reply->empty() || (*reply)[0]["duration"].get<double>() != all || all <= 0) {
    std::fprintf(stderr, "FAULT: the replies differ (notifier total %.1f s)\n", all);
    return 1;
  }
  // The total is rebuilt from the blocks, since rounding can make it differ from the requested
  // rounds.
  const long total = per_block * blocks;
  const double both_rate = total / both_secs, post_rate = total / post_secs, lib_rate = total / lib_secs;
  std::printf("%7s %8s %14s %14s %7s %15s\n", "queries", "events", "bare curl q/s", "notifier q/s", "ratio",
              "block ratios");
  std::printf("%7ld %8d %14.1f %14.1f %7.2f %7.2f-%.2f\n", total, kEvents, both_rate, lib_rate, lib_rate / both_rate,
              lo, hi);
  std::printf("bare curl with the query alone (no pattern GET): %.1f q/s; notifier %.2f of it\n", post_rate,
              lib_rate / post_rate);
  // The verdict uses the time summed over all blocks, not the block extremes, and missing the aim
  // does not change the exit code.
  std::printf("aim: notifier >= 0.90 of bare curl making the same two requests: %s\n",
              lib_rate / both_rate >= 0.9 ? "met" : "NOT met");
  return 0;
}
