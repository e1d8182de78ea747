// The dedupe command: its pure list steps, and the real tm-sync binary
// against a real tm-server seeded through its REST API.
#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dedupe.hpp"
#include "tm_models/json.hpp"
#include "tm_models/timestamp.hpp"
#include "tm_testsupport/server_process.hpp"

namespace {

using namespace std::chrono_literals;
using tm_models::Event;
using tm_models::Instant;

// Dereferences the result unchecked, so ns must be a value that from_unix_nanos accepts; the tests
// pass small ones.
Instant at_nanos(std::int64_t ns) { return *Instant::from_unix_nanos(ns); }

// Sets the start alone, so two such events differ in nothing but ns.
Event event_at(std::int64_t ns) {
  Event e;
  e.timestamp = at_nanos(ns);
  return e;
}

TEST(DedupeFilters, SyncedSelectionIsCaseSensitive) {
  std::map<std::string, tm_models::Bucket> map;
  // The upper-case id must be left out, while the bare marker with nothing on either side counts.
  // The result follows the map's order, where '-' sorts before 'a'.
  for (const char* id : {"a-synced-from-x", "b-SYNCED-FROM-x", "plain", "-synced-from-"}) map[id] = {};
  EXPECT_EQ(tm_sync::select_synced_buckets(map), (std::vector<std::string>{"-synced-from-", "a-synced-from-x"}));
}

TEST(DedupeFilters, NarrowingKeepsOnlyExactNames) {
  struct Case {
    std::vector<std::string> named;
    std::vector<std::string> kept;
  } cases[] = {
      {{"b-synced-from-x", "b-synced-from-x"}, {"b-synced-from-x"}},
      {{"A-synced-from-x"}, {}},
      {{}, {}},
      {{"z", "a-synced-from-x", "b-synced-from-x"}, {"a-synced-from-x", "b-synced-from-x"}},
  };
  // narrow_to_named edits the list in place, so each case starts from a fresh pair of ids. A name
  // given twice keeps one entry, a name in another case keeps none, and the unknown z adds
  // nothing.
  for (const auto& c : cases) {
    std::vector<std::string> ids{"a-synced-from-x", "b-synced-from-x"};
    tm_sync::narrow_to_named(ids, c.named);
    EXPECT_EQ(ids, c.kept);
  }
}

TEST(DedupeFilters, TrimmingKeepsTheBoundaryToTheNanosecond) {
  // Newest first, with two events exactly on the boundary of 20: both stay and just 19 goes. A cut
  // that took the boundary too would lose events that share that instant.
  std::vector<Event> page{event_at(30), event_at(20), event_at(20), event_at(19)};
  tm_sync::trim_page(page, at_nanos(20));
  ASSERT_EQ(page.size(), 3u);
  EXPECT_EQ(page.back().timestamp, at_nanos(20));

  std::vector<Event> later{event_at(30), event_at(25)};
  tm_sync::trim_page(later, at_nanos(20));
  EXPECT_EQ(later.size(), 2u);
  // A boundary later than the newest event, 31 against 30, empties the page.
  tm_sync::trim_page(later, at_nanos(31));
  EXPECT_TRUE(later.empty());
}

TEST(DedupeFilters, KeyIgnoresKeyOrderButNotNumberKindOrLength) {
  Event a = event_at(5);
  a.data = *tm_models::parse_json(R"({"b":{"y":1,"x":2},"a":1})");
  Event b = a;
  // A different id must not change the key, or two stored copies could not match.
  b.id = 7;
  b.data = *tm_models::parse_json(R"({"a":1,"b":{"x":2,"y":1}})");
  EXPECT_EQ(tm_sync::dedupe_key(a), tm_sync::dedupe_key(b));
  Event real = a;
  // 1.0 and 1 are equal as numbers but not as JSON text, and the key keeps them apart.
  real.data = *tm_models::parse_json(R"({"a":1.0,"b":{"x":2,"y":1}})");
  EXPECT_NE(tm_sync::dedupe_key(a), tm_sync::dedupe_key(real));
  Event longer = a;
  longer.duration = tm_models::Span::from_nanos(1);
  EXPECT_NE(tm_sync::dedupe_key(a), tm_sync::dedupe_key(longer));
  // The third part of the key is the data as text with keys sorted at each level: the inner y, x
  // of a comes out as x, y, which is why a and b agree.
  EXPECT_EQ(std::get<2>(tm_sync::dedupe_key(a)), R"({"a":1,"b":{"x":2,"y":1}})");
}

// ---- The command against a real server --------------------------------------

struct SyncRun {
  // Optional, so a run without an exit code fails a comparison with 0 or 1 instead of passing for
  // one of them.
  std::optional<int> code;
  std::string out;
  std::string err;
};

// Runs the command and returns its exit code and both outputs. A port of 0 means the given
// server's port; another value sends the command elsewhere while it still uses that server's home.
SyncRun run_tm_sync(const bbtest::ServerProcess& server, std::vector<std::string> args, std::uint16_t port = 0) {
  bbtest::Options o;
  o.binary = TM_SYNC_BINARY;
  o.args = {"--testing", "--port", std::to_string(port ? port : server.port())};
  o.args.insert(o.args.end(), args.begin(), args.end());
  // The command has its port in args already and exits by itself, so the helper should neither add
  // a port nor wait for it to answer as a server would.
  o.pass_port = false;
  o.wait_ready = false;
  const std::string& home = server.home();
  // Points the home and XDG folders at the server's home, so the run does not use those of the
  // person running the tests.
  o.env = {{"HOME", home}, {"XDG_DATA_HOME", home + "/data"}, {"XDG_CONFIG_HOME", home + "/config"}};
  bbtest::ServerProcess p(std::move(o));
  SyncRun r;
  // The wait comes first, so that the outputs are read after the command has had up to 120 s to
  // finish.
  r.code = p.wait(120s);
  r.out = p.out();
  r.err = p.err();
  return r;
}

// A testing server logs every request it answers ("GET /x: 200").
bbtest::Options testing_server() {
  bbtest::Options o;
  o.args = {"--testing"};
  return o;
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

std::size_t count_of(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  // Steps one character past each match, so overlapping matches count too: aa occurs twice in aaa.
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

void make_bucket(const bbtest::ServerProcess& s, const std::string& id) {
  auto made = s.request("POST", "/api/0/buckets/" + id, R"({"client":"test","type":"currentwindow","hostname":"h"})",
                        {"Content-Type: application/json"});
  // A fatal assertion in a helper ends the helper, not the calling test, which goes on with the
  // failure recorded.
  ASSERT_TRUE(made && made->status == 200) << (made ? made->body : "no reply");
}

// Inserts the events (a JSON array) in their order: ids ascend with it.
void post_events(const bbtest::ServerProcess& s, const std::string& id, const std::string& events) {
  auto put = s.request("POST", "/api/0/buckets/" + id + "/events", events, {"Content-Type: application/json"});
  ASSERT_TRUE(put && put->status == 200) << (put ? put->body : "no reply");
}

// (id, duration seconds, data text) of every stored event, lowest id first.
std::vector<std::tuple<std::int64_t, double, std::string>> stored(const bbtest::ServerProcess& s,
                                                                  const std::string& id) {
  std::vector<std::tuple<std::int64_t, double, std::string>> rows;
  auto got = s.request("GET", "/api/0/buckets/" + id + "/events?limit=-1");
  // A failed read gives no rows, so it shows up in the callers' size checks.
  if (!got || got->status != 200) return rows;
  auto json = tm_models::parse_json(got->body);
  if (!json) return rows;
  for (const auto& e : *json) {
    rows.emplace_back(e["id"].get<std::int64_t>(), e["duration"].get<double>(), tm_models::to_json_text(e["data"]));
  }
  // Tuples compare by their first element first, so this orders the rows by id; the tests index
  // them on that basis.
  std::sort(rows.begin(), rows.end());
  return rows;
}

const std::string kSynced = "window_b-synced-from-b";

// Ids 1..6 in insertion order: 1 and 2 equal apart from key order, 3 has 1.0,
// 4 is 1 ns longer, 5 is a third copy of 1, 6 stands alone.
const std::string kMixed = R"([
  {"timestamp":"2026-12-01T10:00:00Z","duration":60,"data":{"a":1,"b":"x"}},
  {"timestamp":"2026-12-01T10:00:00Z","duration":60,"data":{"b":"x","a":1}},
  {"timestamp":"2026-12-01T10:00:00Z","duration":60,"data":{"a":1.0,"b":"x"}},
  {"timestamp":"2026-12-01T10:00:00Z","duration":60.000000001,"data":{"a":1,"b":"x"}},
  {"timestamp":"2026-12-01T10:00:00Z","duration":60,"data":{"a":1,"b":"x"}},
  {"timestamp":"2026-12-01T11:00:00Z","duration":5,"data":{"a":1,"b":"x"}}
])";

// Both buckets hold the same events with the same duplicates and differ in the marker in the name,
// so window_own shows what dedupe does to a bucket that is not synced.
struct SeededServer : ::testing::Test {
  bbtest::ServerProcess server{testing_server()};
  void SetUp() override {
    ASSERT_TRUE(server.ready());
    make_bucket(server, kSynced);
    post_events(server, kSynced, kMixed);
    make_bucket(server, "window_own");
    post_events(server, "window_own", kMixed);
  }
};

TEST_F(SeededServer, DeletingWithoutNamedBucketsIsRefusedBeforeAnyRead) {
  SyncRun r = run_tm_sync(server, {"dedupe"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err,
            "Error: \"Refusing to delete from every -synced-from- bucket without --bucket: run with --dry-run first, "
            "review the per-bucket counts, then re-run with --bucket <id1,id2,...> naming the buckets you "
            "confirmed.\"\n");
  EXPECT_TRUE(contains(server.out(), "GET /api/0/buckets/: 200")) << server.out();
  // Check the log before calling stored(), whose own GET on this bucket's events would match as
  // well. The refusal comes after the bucket list is read but before the events are.
  EXPECT_FALSE(contains(server.out(), "GET /api/0/buckets/" + kSynced + "/events")) << server.out();
  EXPECT_EQ(stored(server, kSynced).size(), 6u);
}

TEST_F(SeededServer, DryRunCountsAndDeletesNothing) {
  SyncRun r = run_tm_sync(server, {"dedupe", "--dry-run"});
  EXPECT_EQ(r.code, 0) << r.err;
  // Ids 2 and 5 repeat id 1, which makes 2 duplicates among 6 events; window_own has the same
  // copies and is not counted.
  EXPECT_TRUE(contains(r.out, kSynced + ": 6 event(s), 2 duplicate(s) [dry-run, not deleted]\n"
                                        "Total: 2 duplicate(s) found across 1 bucket(s) [dry-run, nothing deleted — "
                                        "re-run without --dry-run to delete]\n"))
      << r.out;
  EXPECT_EQ(stored(server, kSynced).size(), 6u);
  EXPECT_FALSE(contains(server.out(), "DELETE")) << server.out();
}

TEST_F(SeededServer, NamedBucketLosesExactlyTheHigherIdCopies) {
  auto before = stored(server, kSynced);
  ASSERT_EQ(before.size(), 6u);
  SyncRun r = run_tm_sync(server, {"dedupe", "--bucket", kSynced});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(contains(r.out, "Deleting from " + kSynced + ": 2 duplicate(s)...")) << r.out;
  EXPECT_TRUE(contains(r.out, kSynced + ": 6 event(s), 2 duplicate(s)\n"
                                        "Total: 2 duplicate(s) deleted across 1 bucket(s)\n"))
      << r.out;
  auto after = stored(server, kSynced);
  // Rows 0, 2, 3 and 5 are ids 1, 3, 4 and 6: the lowest id of the equal group survives, along
  // with the three events that differ from it.
  decltype(after) expected{before[0], before[2], before[3], before[5]};
  EXPECT_EQ(after, expected);
  EXPECT_EQ(stored(server, "window_own").size(), 6u);  // first-hand buckets are never touched

  // The survivors all have different keys, so a second run must find nothing.
  SyncRun again = run_tm_sync(server, {"dedupe", "--bucket", kSynced});
  EXPECT_EQ(again.code, 0) << again.err;
  EXPECT_TRUE(contains(again.out, "No duplicates found in 1 bucket(s)\n")) << again.out;
}

TEST_F(SeededServer, UnknownAndUnsyncedNamesAreWarnedAbout) {
  SyncRun r = run_tm_sync(server, {"dedupe", "--bucket", "nope,window_own"});
  // Both names are dropped with a warning, which leaves no bucket to work on; that ends with code
  // 0, not as an error.
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(contains(r.out, "--bucket nope: no such bucket, skipping")) << r.out;
  EXPECT_TRUE(contains(r.out, "--bucket window_own: not a -synced-from- bucket, skipping (dedupe only touches "
                              "synced buckets)"))
      << r.out;
  EXPECT_TRUE(contains(r.out, "No -synced-from- buckets found, nothing to dedupe")) << r.out;
  EXPECT_EQ(stored(server, "window_own").size(), 6u);

  SyncRun empty = run_tm_sync(server, {"dedupe", "--bucket", ""});
  EXPECT_EQ(empty.code, 0) << empty.err;
  EXPECT_TRUE(contains(empty.out, "No -synced-from- buckets found, nothing to dedupe")) << empty.out;
  EXPECT_EQ(stored(server, kSynced).size(), 6u);
}

// 5000 short events after two long ones that share a start and data: the
// second page ends inside both, and cut short they would look alike.
TEST(DedupeServer, PagesAtTheBoundaryKeepEventsOfDifferentLengths) {
  bbtest::ServerProcess server{testing_server()};
  ASSERT_TRUE(server.ready());
  const std::string id = "w-synced-from-p";
  make_bucket(server, id);
  std::string events = R"([{"timestamp":"2026-01-01T00:00:00Z","duration":2000,"data":{"x":1}},)"
                       R"({"timestamp":"2026-01-01T00:00:00Z","duration":3000,"data":{"x":1}})";
  // The short events start from base + 1000 to base + 5999. The long ones end at base + 2000 and
  // base + 3000, so a cut at the oldest short event would leave both with 1000 s, the same start
  // and the same data, and one would be taken for a copy.
  const std::int64_t base = 1767225600;  // 2026-01-01T00:00:00Z
  for (int i = 0; i < 5000; ++i) {
    // Each short event has its own second, so none repeats another and a correct run finds no
    // duplicates.
    events += R"(,{"timestamp":")" + tm_models::timestamp_text(Instant::from_unix_seconds_unchecked(base + 1000 + i)) +
              R"(","duration":0,"data":{"x":1}})";
  }
  events += "]";
  post_events(server, id, events);
  SyncRun r = run_tm_sync(server, {"dedupe", "--bucket", id});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(contains(r.out, "No duplicates found in 1 bucket(s)\n")) << r.out;
  // The character after events tells the requests apart: ? is a page, / is one event by id. Count
  // before stored(), which sends a page request of its own.
  EXPECT_EQ(count_of(server.out(), "GET /api/0/buckets/" + id + "/events?"), 2u) << server.out();
  // The two long events, cut at the second page's end, are read again whole.
  EXPECT_EQ(count_of(server.out(), "GET /api/0/buckets/" + id + "/events/"), 2u) << server.out();
  EXPECT_EQ(stored(server, id).size(), 5002u);
}

TEST(DedupeServer, ServerDownEndsWithTheClientError) {
  bbtest::ServerProcess server;  // only for its home
  ASSERT_TRUE(server.ready());
  // The explicit port replaces the running server's, so the request fails although that server is
  // up.
  SyncRun r = run_tm_sync(server, {"dedupe", "--dry-run"}, bbtest::free_port());
  EXPECT_EQ(r.code, 1);
  // The text is compared up to the port, which can change from run to run.
  EXPECT_TRUE(contains(r.err, "Error: \"error sending request for url (http://127.0.0.1:")) << r.err;
}

}  // namespace
