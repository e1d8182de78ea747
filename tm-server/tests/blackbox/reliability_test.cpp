// What the real binary promises about stored data: no writer reaches another
// bucket's events, no write is acknowledged while commits fail, a database
// removed under the server is noticed, one server per database, and log
// lines that outside text cannot break.
#include <gtest/gtest.h>

#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include "tm_models/json.hpp"
#include "tm_testsupport/server_process.hpp"

namespace bbtest {
namespace {

const std::vector<std::string> kJson = {"Content-Type: application/json"};

// Sets only the arguments and leaves the other options at their defaults, including the wait for
// readiness.
Options with_args(std::vector<std::string> args) {
  Options o;
  o.args = std::move(args);
  return o;
}

// No reply becomes 0, which equals no HTTP status, so comparisons with 200 or 500 fail as they
// should.
int post(const ServerProcess& s, const std::string& target, const std::string& body) {
  auto r = s.request("POST", target, body, kJson);
  return r ? r->status : 0;
}

// A wrong status is recorded as a failure, but the body is still parsed and returned. Without a
// reply, or with a body that is not JSON, the caller gets a default Json.
tm_models::Json get_json(const ServerProcess& s, const std::string& target) {
  auto r = s.request("GET", target);
  EXPECT_TRUE(r && r->status == 200) << target << (r ? " " + r->body : std::string(" no reply"));
  if (!r) return {};
  auto v = tm_models::parse_json(r->body);
  return v ? *v : tm_models::Json();
}

// The events text is inserted as it stands and must already be a JSON array. When it is empty, the
// field is left out altogether.
std::string bucket_body(const std::string& id, const std::string& events = "") {
  std::string b = R"({"id":")" + id + R"(","type":"t","client":"c","hostname":"h")";
  if (!events.empty()) b += R"(,"events":)" + events;
  return b + "}";
}

// The data text is inserted unquoted and must be valid JSON. Without an id the field is omitted,
// which leaves the numbering to the server.
std::string event_text(const std::string& ts, const std::string& data, std::optional<std::int64_t> id = {}) {
  std::string e = "{";
  if (id) e += R"("id":)" + std::to_string(*id) + ",";
  return e + R"("timestamp":")" + ts + R"(","duration":1,"data":)" + data + "}";
}

TEST(Reliability, AnotherBucketsEventIdNeverMovesItsEvent) {
  ServerProcess s;
  ASSERT_TRUE(s.ready()) << s.err();
  ASSERT_EQ(post(s, "/api/0/buckets/victim", bucket_body("victim")), 200);
  ASSERT_EQ(post(s, "/api/0/buckets/victim/events", "[" + event_text("2024-01-01T10:00:00Z", R"({"v":1})") + "]"),
            200);
  // The id that the other writers will claim below. It is read back because the server assigned
  // it.
  const auto victim_id = get_json(s, "/api/0/buckets/victim/events")[0]["id"].get<std::int64_t>();
  const std::string web = "tm-watcher-web-firefox";
  ASSERT_EQ(post(s, "/api/0/buckets/" + web, bucket_body(web)), 200);

  // Every way a writer can name an event id: heartbeat, insert, new bucket.
  auto hb = s.request("POST", "/api/0/buckets/" + web + "/heartbeat?pulsetime=5",
                      event_text("2024-02-01T10:00:00Z", R"({"w":1})", victim_id), kJson);
  ASSERT_TRUE(hb);
  EXPECT_EQ(hb->status, 200);
  auto ins = s.request("POST", "/api/0/buckets/" + web + "/events",
                       "[" + event_text("2024-03-01T10:00:00Z", R"({"w":2})", victim_id) + "]", kJson);
  ASSERT_TRUE(ins);
  EXPECT_EQ(ins->status, 200);
  EXPECT_EQ(post(s, "/api/0/buckets/fresh",
                 bucket_body("fresh", "[" + event_text("2024-04-01T10:00:00Z", R"({"w":3})", victim_id) + "]")),
            200);

  auto victim = get_json(s, "/api/0/buckets/victim/events");
  ASSERT_EQ(victim.size(), 1u) << victim.dump();
  EXPECT_EQ(victim[0]["id"].get<std::int64_t>(), victim_id);
  // The event must be unchanged in content too: keeping the id but taking over the writer's data
  // would be just as much a loss.
  EXPECT_EQ(victim[0]["data"], tm_models::Json({{"v", 1}}));
  for (const std::string& b : {web, std::string("fresh")}) {
    auto events = get_json(s, "/api/0/buckets/" + b + "/events");
    // The web bucket received a heartbeat and an insert, the fresh one a single event at creation.
    // Nothing was dropped; the claimed id was replaced by another one.
    EXPECT_EQ(events.size(), b == web ? 2u : 1u) << b << " " << events.dump();
    for (const auto& e : events) EXPECT_NE(e["id"].get<std::int64_t>(), victim_id) << b;
  }
  // The writer's own ids keep replacing its own events.
  auto own = get_json(s, "/api/0/buckets/" + web + "/events")[0]["id"].get<std::int64_t>();
  EXPECT_EQ(post(s, "/api/0/buckets/" + web + "/events",
                 "[" + event_text("2024-05-01T10:00:00Z", R"({"w":4})", own) + "]"),
            200);
  // Reading by the same id shows the new data, so the insert replaced the event in its own bucket
  // and did not add one under a new id.
  EXPECT_EQ(get_json(s, "/api/0/buckets/" + web + "/events/" + std::to_string(own))["data"],
            tm_models::Json({{"w", 4}}));
}

// A small file system of its own, so that the test can fill it.
class SmallDisk {
 public:
  // Mounting needs root. Otherwise, or when the mount fails, mounted() stays false and the test
  // has to skip: fill() would then write to the machine's ordinary disk.
  SmallDisk() {
    if (::geteuid() != 0) return;
    mounted_ = ::mount("tmpfs", dir_.path().c_str(), "tmpfs", 0, "size=4m") == 0;
  }
  // The destructor's body runs before dir_ is destroyed, so the mount is gone before its folder
  // is. MNT_DETACH lets the unmount succeed even if a file on it is still open.
  ~SmallDisk() {
    if (mounted_) ::umount2(dir_.path().c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }
  std::string path(const std::string& name) const { return dir_.path() + "/" + name; }
  // Writes a filler file until the file system has no room left.
  void fill() const {
    std::FILE* f = std::fopen(path("filler").c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::string block(4096, 'f');
    // Flushing after each block brings the full disk to light here. With buffering alone, fwrite
    // could report success for bytes that never found room.
    while (std::fwrite(block.data(), 1, block.size(), f) == block.size() && std::fflush(f) == 0) {
    }
    std::fclose(f);
  }
  void free_space() const { std::filesystem::remove(path("filler")); }

 private:
  TempDir dir_{"tm-disk"};
  bool mounted_ = false;
};

TEST(Reliability, AFullDiskIsAnsweredWithErrorsNotWithAcknowledgedWritesThatVanish) {
  SmallDisk disk;
  if (!disk.mounted()) GTEST_SKIP() << "needs root to mount a small tmpfs";
  const std::string db = disk.path("sqlite.db");
  // Statuses are collected first and judged afterwards, because the first few writes may still
  // find room and be answered with 200.
  std::vector<int> statuses;
  std::size_t served_count = 0;
  {
    ServerProcess s(with_args({"--dbpath", db}));
    ASSERT_TRUE(s.ready()) << s.err();
    ASSERT_EQ(post(s, "/api/0/buckets/b", bucket_body("b")), 200);
    disk.fill();
    const std::string big(8000, 'x');
    for (int i = 0; i < 150; ++i)
      statuses.push_back(post(s, "/api/0/buckets/b/events",
                              "[" + event_text("2024-01-01T10:00:00Z", R"({"i":)" + std::to_string(i) +
                                                                         R"(,"pad":")" + big + R"("})") +
                                  "]"));
    auto first_refusal = std::find_if(statuses.begin(), statuses.end(), [](int st) { return st != 200; });
    ASSERT_NE(first_refusal, statuses.end()) << "every write on a full disk was acknowledged";
    // Once a write has been refused, the later ones must be refused as well for as long as the
    // filler is there.
    for (auto it = first_refusal; it != statuses.end(); ++it) EXPECT_EQ(*it, 500) << "write " << it - statuses.begin();
    EXPECT_NE(s.out().find("Failed to commit datastore transaction"), std::string::npos);

    disk.free_space();
    // With the space back, the same process must accept writes again without a restart.
    EXPECT_EQ(post(s, "/api/0/buckets/b/events", "[" + event_text("2024-01-02T10:00:00Z", R"({"after":1})") + "]"),
              200);
    // What the running server shows now is the measure for the restart below: if it served events
    // that were never committed, the counts would differ.
    served_count = get_json(s, "/api/0/buckets/b/events").size();
    EXPECT_GE(served_count, 1u);
    EXPECT_EQ(s.stop(), 0);
  }
  // Starts only after the first server has stopped, since a second one on the same database would
  // exit.
  ServerProcess again(with_args({"--dbpath", db}));
  ASSERT_TRUE(again.ready()) << again.err();
  auto stored = get_json(again, "/api/0/buckets/b/events");
  EXPECT_EQ(stored.size(), served_count);
  // This event is dated 2 January, later than the others, and is expected at the head of the list.
  // It proves that the write made after the recovery reached the disk.
  EXPECT_EQ(stored[0]["data"], tm_models::Json({{"after", 1}}));
}

TEST(Reliability, ADatabaseRemovedOrReplacedUnderTheServerRefusesWrites) {
  for (bool replace : {false, true}) {
    SCOPED_TRACE(replace ? "replaced" : "removed");
    TempDir dir;
    const std::string db = dir.path() + "/sqlite.db";
    ServerProcess s(with_args({"--dbpath", db}));
    ASSERT_TRUE(s.ready()) << s.err();
    ASSERT_EQ(post(s, "/api/0/buckets/b", bucket_body("b")), 200);
    if (replace) {
      dir.write("other.db", "not the database");
      // On Linux both rename and remove leave the server's open file usable but without a name.
      // Writes to it would succeed and be lost at exit, so the server has to compare the path with
      // what it holds open.
      std::filesystem::rename(dir.path() + "/other.db", db);
    } else {
      std::filesystem::remove(db);
    }
    // Creating a bucket commits at once, so it meets the check.
    EXPECT_EQ(post(s, "/api/0/buckets/c", bucket_body("c")), 500);
    // The refusal lasts: the heartbeat after the failed bucket creation gets 500 too, while the
    // info request still works.
    EXPECT_EQ(post(s, "/api/0/buckets/b/heartbeat?pulsetime=5", event_text("2024-01-01T10:00:00Z", "{}")), 500);
    EXPECT_EQ(s.request("GET", "/api/0/info")->status, 200);
    EXPECT_EQ(s.stop(), 0);
    const std::string out = s.out();
    std::size_t lines = 0;
    for (std::size_t at = out.find("was removed or replaced"); at != std::string::npos;
         at = out.find("was removed or replaced", at + 1))
      ++lines;
    // Two writes were refused, but the cause is logged only once.
    EXPECT_EQ(lines, 1u) << out;
  }
}

TEST(Reliability, ASecondServerOnTheSameDatabaseExitsAtOnce) {
  ServerProcess first;
  ASSERT_TRUE(first.ready()) << first.err();
  ASSERT_EQ(post(first, "/api/0/buckets/b", bucket_body("b")), 200);
  // The same profile's folders, another port.
  Options o;
  o.wait_ready = false;
  // Points the second server at the first one's folders, so both resolve the same default database
  // path.
  o.env = {{"HOME", first.home()},
           {"XDG_DATA_HOME", first.home() + "/data"},
           {"XDG_CONFIG_HOME", first.home() + "/config"}};
  ServerProcess second(o);
  // The wait is limited, so a server that hangs on the lock fails the test just as one with
  // another exit code does.
  EXPECT_EQ(second.wait(std::chrono::seconds(10)), 1);
  EXPECT_NE(second.out().find("Another tm-server is already using the database"), std::string::npos) << second.out();
  // A database in use must not be mistaken for a damaged one.
  EXPECT_EQ(second.out().find("corrupt"), std::string::npos) << second.out();
  // The first server can still write, so the failed start did not disturb its hold on the
  // database.
  EXPECT_EQ(post(first, "/api/0/buckets/b/heartbeat?pulsetime=5", event_text("2024-01-01T10:00:00Z", "{}")), 200);
}

TEST(Reliability, LogLinesEscapeOutsideTextAndAShutdownLogsNoError) {
  ServerProcess s;
  ASSERT_TRUE(s.ready()) << s.err();
  // Sent as raw bytes so that the tab and the byte 0xff reach the server exactly as written here.
  auto r = s.raw("GET /api/0/info HTTP/1.1\r\nHost: evil\tname\xff\r\nConnection: close\r\n\r\n");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 400);
  // Stopping before the log is read brings the shutdown lines into the checks for RecvError and
  // ERROR.
  EXPECT_EQ(s.stop(), 0);
  const std::string out = s.out();
  // The log must show a backslash and a "t" for the tab, and \x{ff} for the byte that is not valid
  // UTF-8.
  EXPECT_NE(out.find("Host header 'evil\\tname\\x{ff}' not allowed"), std::string::npos) << out;
  EXPECT_EQ(out.find('\t'), std::string::npos);
  EXPECT_EQ(out.find('\xff'), std::string::npos);
  EXPECT_EQ(out.find("RecvError"), std::string::npos) << out;
  EXPECT_EQ(out.find("ERROR"), std::string::npos) << out;
}

}  // namespace
}  // namespace bbtest
