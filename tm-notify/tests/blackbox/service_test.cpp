// `tm-notify start` end to end: the real binary with --output-only against a
// real tm-server: liveness heartbeats, the local intake, the stop signals
// and the lease.
#include <gtest/gtest.h>

#include <regex>

#include <csignal>
#include <filesystem>
#include <functional>
#include <thread>

#include "notify_process.hpp"
#include "seed.hpp"
#include <fmt/format.h>
#include "tm_models/time.hpp"
#include "tm_models/json.hpp"
#include "tm_platform/host_name.hpp"
#include "tm_platform/utf8.hpp"

namespace nbtest {
namespace {

using namespace std::chrono_literals;
using bbtest::ServerProcess;
using bbtest::TempDir;

std::string host() { return tm_platform::utf8_lossy(tm_platform::host_name().value_or("unknown")); }

bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return done();
}

std::size_t count(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto p = text.find(needle); p != std::string::npos; p = text.find(needle, p + 1)) ++n;
  return n;
}

// "HH:MM" from 05:00 on the notifier day `days` from today's (UTC, the day
// that began at the last 04:00), whatever the hour now.
std::string on_day(int days, int minutes_after_five) {
  auto c = tm_models::Instant::now().saturating_add(tm_models::Span::seconds(86400LL * days - 4 * 3600)).civil();
  int m = 5 * 60 + minutes_after_five;
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:00Z", c.year, c.month, c.day, m / 60, m % 60);
}

class Service : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(server_.ready()) << server_.err(); }

  std::unique_ptr<ServerProcess> start(const std::string& config) {
    dir_.write("c.toml", config);
    bbtest::Options o;
    o.binary = TM_NOTIFY_BINARY;
    o.args = {"-o", "-c", dir_.file("c.toml"), "--port", std::to_string(server_.port()), "start"};
    o.env = {{"TZ", "UTC"}};
    o.pass_port = false;
    o.wait_ready = false;
    auto p = std::make_unique<ServerProcess>(std::move(o));
    return p;
  }
  static std::string log(const ServerProcess& p) {
    return slurp(std::filesystem::path(p.home()) / "data" / "timora" / "Logs" / "tm-notify" / "tm-notify.log");
  }
  static std::filesystem::path lease(const ServerProcess& p) {
    return std::filesystem::path(p.home()) / "data" / "timora" / "tm-notify" / "lease.json";
  }
  static bool running(const ServerProcess& p) {
    return wait_for([&] { return log(p).find("Starting threshold alerts monitoring...") != std::string::npos; },
                    60s);
  }
  tm_models::Json heartbeats() {
    auto r = server_.request("GET", "/api/0/buckets/tm-notify_" + host() + "/events");
    if (!r || r->status != 200) return tm_models::Json::array();
    return tm_models::parse_json(r->body).value_or(tm_models::Json::array());
  }

  std::unique_ptr<ServerProcess> server_holder_ = std::make_unique<ServerProcess>();
  ServerProcess& server_ = *server_holder_;
  TempDir dir_;
};

TEST_F(Service, HeartbeatsIntakeAndInterrupt) {
  const std::uint16_t intake = bbtest::free_port();
  auto p = start("enabled = true\nhttp_port = " + std::to_string(intake) + "\n");
  ASSERT_TRUE(running(*p)) << p->err() << log(*p);
  EXPECT_TRUE(std::filesystem::exists(lease(*p)));
  const std::string l = log(*p);
  for (const char* line : {"Starting notification service...", "Sending initial checkins (batched)"}) {
    EXPECT_NE(l.find(line), std::string::npos) << line << "\n" << l;
  }

  // The first heartbeat: every count at zero, output-only.
  ASSERT_TRUE(wait_for([&] { return !heartbeats().empty(); }, 10s));
  auto first = heartbeats()[0]["data"];
  EXPECT_EQ(first["output_only"], true);
  EXPECT_EQ(first["enabled"], true);
  EXPECT_EQ(first["schema_version"], 1);
  EXPECT_EQ(first["counts"]["external"].dump(), R"({"dismissed":null,"forwarded":0,"shown":0})");

  std::optional<fwtest::Reply> reply;
  ASSERT_TRUE(wait_for(
      [&] {
        const std::string body = R"({"title":"Hi","message":"there"})";
        reply = fwtest::fetch(intake, "POST /notify HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                                      "Content-Length: " + std::to_string(body.size()) +
                                          "\r\nConnection: close\r\n\r\n" + body);
        return reply.has_value();
      },
      10s));
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(reply->body, "OK");
  ASSERT_TRUE(wait_for([&] { return p->out().find(R"("title":"Hi")") != std::string::npos; }, 5s)) << p->out();
  EXPECT_EQ(count(p->out(), "\n"), 1u) << p->out();
  EXPECT_NE(p->out().find(R"("message":"there")"), std::string::npos);

  // The next heartbeat counts it, in a new event.
  ASSERT_TRUE(wait_for(
      [&] {
        auto hb = heartbeats();
        return !hb.empty() && hb[0]["data"]["counts"]["external"]["forwarded"] == 1;
      },
      8s));
  auto hb = heartbeats();
  ASSERT_EQ(hb.size(), 2u) << hb.dump();
  // Heartbeats 5 s apart with equal data were merged into the first event.
  auto bucket = server_.request("GET", "/api/0/buckets/tm-notify_" + host());
  ASSERT_TRUE(bucket && bucket->status == 200);
  EXPECT_EQ(tm_models::parse_json(bucket->body).value()["type"], "app.tm-notify.status");

  ASSERT_TRUE(p->signal(SIGINT));
  EXPECT_EQ(p->wait(10s), 0) << p->err();
  const std::string end = log(*p);
  EXPECT_EQ(count(end, "Received interrupt signal (Ctrl+C/SIGTERM), initiating graceful shutdown..."), 1u);
  EXPECT_EQ(count(end, "Shutdown complete"), 1u);
  EXPECT_FALSE(std::filesystem::exists(lease(*p)));
}

TEST_F(Service, EveryStopSignalShutsDownAndASecondOnlyRepeatsTheLine) {
  const std::string off =
      "enabled = true\nhourly_checkins = false\nnew_day_greetings = false\nserver_monitoring = false\n"
      "productivity_score = false\n";
  for (int signo : {SIGTERM, SIGHUP, SIGQUIT}) {
    auto p = start(off);
    ASSERT_TRUE(running(*p)) << signo << p->err();
    const std::string l = log(*p);
    for (const char* line :
         {"Hourly checkins disabled in configuration", "New day greetings disabled in configuration",
          "Server monitoring disabled in configuration",
          "HTTP notification server disabled (set http_port = 5667 in config to enable)"}) {
      EXPECT_NE(l.find(line), std::string::npos) << line;
    }
    // Another stop signal at once, so that it comes while the service winds
    // down (the same one twice could be merged into one by the OS).
    ASSERT_TRUE(p->signal(signo));
    ASSERT_TRUE(p->signal(SIGINT));
    EXPECT_EQ(p->wait(10s), 0) << signo << p->err();
    const std::string end = log(*p);
    EXPECT_EQ(count(end, "Received interrupt signal"), 2u) << signo << end;
    EXPECT_EQ(count(end, "Shutdown complete"), 1u) << signo;
    EXPECT_FALSE(std::filesystem::exists(lease(*p))) << signo;
  }
}

TEST_F(Service, OutputOnlyStartWritesYesterdayThenTodayAndCountsThem) {
  tm_notify_test::Seed seed(server_, host());
  seed.status(on_day(-1, 0), 7200, true);
  seed.app(on_day(-1, 0), 3600, "vim");
  seed.status(on_day(0, 0), 7200, true);
  seed.app(on_day(0, 0), 1800, "vim");
  auto p = start("enabled = true\nhourly_checkins = false\nnew_day_greetings = false\n");
  ASSERT_TRUE(running(*p)) << p->err() << log(*p);
  const std::string out = p->out();
  ASSERT_EQ(count(out, "\n"), 2u) << out;
  const std::string first = out.substr(0, out.find('\n')), second = out.substr(out.find('\n') + 1);
  EXPECT_NE(first.find(R"("title":"Time yesterday"})"), std::string::npos) << out;
  EXPECT_NE(first.find("Work: 1h\""), std::string::npos) << out;
  EXPECT_NE(second.find(R"("title":"Time today"})"), std::string::npos) << out;
  EXPECT_NE(second.find("Work: 30m\""), std::string::npos) << out;
  ASSERT_TRUE(wait_for(
      [&] {
        auto hb = heartbeats();
        return !hb.empty() && hb[0]["data"]["counts"]["checkin"]["forwarded"] == 2;
      },
      10s))
      << heartbeats().dump();
  ASSERT_TRUE(p->signal(SIGINT));
  EXPECT_EQ(p->wait(10s), 0);
}

// A stop signal while the service still waits for its server is a stop as
// at any other time: the line, "Shutdown complete" and exit 0 (not the
// signal's own death), for each of the stop signals.
TEST_F(Service, AStopWhileWaitingForTheServerEndsAsAnyStop) {
  dir_.write("c.toml", "enabled = true\n");
  for (int signo : {SIGTERM, SIGINT}) {
    bbtest::Options o;
    o.binary = TM_NOTIFY_BINARY;
    o.args = {"-o", "-c", dir_.file("c.toml"), "--port", std::to_string(bbtest::free_port()), "start"};
    o.env = {{"TZ", "UTC"}};
    o.pass_port = false;
    o.wait_ready = false;
    ServerProcess p(std::move(o));
    ASSERT_TRUE(wait_for([&] { return log(p).find("Timora server not ready (attempt 1/5)") != std::string::npos; }, 60s))
        << p.err() << log(p);
    ASSERT_TRUE(p.signal(signo));
    EXPECT_EQ(p.wait(20s), 0) << signo << p.err();
    const std::string l = log(p);
    EXPECT_EQ(count(l, "INFO tm_notify] Received interrupt signal (Ctrl+C/SIGTERM), initiating graceful shutdown..."),
              1u)
        << signo << l;
    EXPECT_EQ(count(l, "INFO tm_notify] Shutdown complete"), 1u) << signo << l;
    EXPECT_EQ(l.find("Fatal error"), std::string::npos) << signo << l;
  }
}

// A second service for the same server ends at once with exit 1, naming
// the lock file and the process that holds it.
TEST_F(Service, ASecondServiceNamesTheLockFileAndItsHolder) {
  TempDir shared;
  shared.write("c.toml", "enabled = true\nhourly_checkins = false\nnew_day_greetings = false\n"
                         "server_monitoring = false\nproductivity_score = false\n");
  auto service = [&] {
    bbtest::Options o;
    o.binary = TM_NOTIFY_BINARY;
    o.args = {"-o", "-c", shared.file("c.toml"), "--port", std::to_string(server_.port()), "start"};
    o.env = {{"TZ", "UTC"}, {"XDG_DATA_HOME", shared.path()}};
    o.pass_port = false;
    o.wait_ready = false;
    return std::make_unique<ServerProcess>(std::move(o));
  };
  auto first = service();
  const std::filesystem::path lock =
      std::filesystem::path(shared.path()) / "timora" / "client_locks" /
      ("tm-notify-at-127.0.0.1-on-" + std::to_string(server_.port()));
  ASSERT_TRUE(wait_for([&] { return std::filesystem::exists(lock); }, 60s)) << first->err();
  auto second = service();
  EXPECT_EQ(second->wait(60s), 1) << second->err();
  const std::string head =
      "Failed to create client: Another instance is already running: process " + std::to_string(first->pid()) + " (";
  const std::string tail = std::string(TM_NOTIFY_BINARY) + " -o -c " + shared.file("c.toml") + " --port " +
                           std::to_string(server_.port()) + " start) holds the lock file " + lock.string() +
                           "; stop it";
  const std::string err = second->err();
  const auto h = err.find(head);
  ASSERT_NE(h, std::string::npos) << err;
  const auto t = err.find(tail, h);
  ASSERT_NE(t, std::string::npos) << err;
  // The holder's command line as the system lists it: run through an
  // emulator (binfmt), it starts with the emulator's own words.
  const std::string before = err.substr(h + head.size(), t - h - head.size());
  EXPECT_TRUE(before.empty() || before.ends_with(' ')) << err;
  ASSERT_TRUE(first->signal(SIGINT));
  EXPECT_EQ(first->wait(20s), 0) << first->err();
}

// The monitor in the real program: it starts with the service, finds the
// server up at its first look (a monitor that thought otherwise would print
// "Server Unavailable" at once) and is joined before the service ends. Its
// 10 s poll with the server going down and back is tested in process.
TEST_F(Service, TheServerMonitorRunsWithTheServiceAndStopsWithIt) {
  auto p = start("enabled = true\nhourly_checkins = false\nnew_day_greetings = false\nproductivity_score = false\n");
  ASSERT_TRUE(running(*p)) << p->err() << log(*p);
  ASSERT_TRUE(wait_for([&] { return log(*p).find("Starting server monitor thread") != std::string::npos; }, 10s));
  ASSERT_TRUE(p->signal(SIGINT));
  EXPECT_EQ(p->wait(10s), 0);
  const std::string l = log(*p);
  const auto stopped = l.find("Server monitor thread stopped");
  ASSERT_NE(stopped, std::string::npos) << l;
  EXPECT_LT(stopped, l.find("Shutdown complete")) << l;
  EXPECT_EQ(p->out().find("Server Unavailable"), std::string::npos) << p->out();
  EXPECT_EQ(p->out().find("Server Available"), std::string::npos) << p->out();
}

// The intake through the real program: a chunked body is read as a sized
// one; each refusal is logged under the notifier's target with the peer.
TEST_F(Service, TheIntakeReadsChunkedBodiesAndLogsItsRefusals) {
  const std::uint16_t intake = bbtest::free_port();
  auto p = start("enabled = true\nhourly_checkins = false\nnew_day_greetings = false\nserver_monitoring = false\n"
                 "productivity_score = false\nalerts = []\nhttp_port = " + std::to_string(intake) + "\n");
  ASSERT_TRUE(running(*p)) << p->err() << log(*p);
  auto send = [&](const std::string& head, const std::string& body) {
    std::optional<fwtest::Reply> r;
    wait_for([&] { return (r = fwtest::fetch(intake, head + "Connection: close\r\n\r\n" + body)).has_value(); }, 10s);
    return r.value_or(fwtest::Reply{});
  };
  const std::string post = "POST /notify HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  auto chunked = send(post + "Transfer-Encoding: chunked\r\n", "e\r\n{\"title\":\"Hi\",\r\nf\r\n\"message\":\"yo\"}\r\n0\r\n\r\n");
  EXPECT_EQ(chunked.status, 200) << chunked.body;
  ASSERT_TRUE(wait_for([&] { return p->out().find(R"("message":"yo")") != std::string::npos; }, 10s)) << p->out();

  EXPECT_EQ(send(post + "Origin: http://evil.example\r\nContent-Length: 2\r\n", "{}").status, 403);
  EXPECT_EQ(send("POST /notify HTTP/1.1\r\nHost: evil.example\r\nContent-Length: 2\r\n", "{}").status, 403);
  EXPECT_EQ(send(post + "Content-Length: 70000\r\n", std::string(70000, 'x')).status, 413);
  EXPECT_EQ(send("GET /notify HTTP/1.1\r\nHost: 127.0.0.1\r\n", "").status, 404);
  auto twice = send(post + "Host: localhost\r\nContent-Length: 2\r\n", "{}");
  EXPECT_EQ(twice.status, 400);
  EXPECT_EQ(twice.body, "Bad Request");
  auto gzip = send(post + "Transfer-Encoding: gzip\r\n", "{}");
  EXPECT_EQ(gzip.status, 400);
  EXPECT_EQ(gzip.headers.get("Content-Type").value_or(""), "text/plain; charset=UTF-8");
  ASSERT_TRUE(p->signal(SIGINT));
  EXPECT_EQ(p->wait(10s), 0) << p->err();

  const std::string l = log(*p);
  for (const char* refusal : {"403 Forbidden (Origin http://evil.example)\n", "403 Forbidden (Host evil.example)\n",
                              "413 Payload Too Large (body over 65536 bytes)\n",
                              "404 Not Found (no route for GET /notify)\n", "400 Bad Request (2 Host headers)\n",
                              "400 Bad Request (Transfer-Encoding gzip)\n"}) {
    std::regex line(std::string(R"(WARN tm_notify\] Refused HTTP notification request from 127\.0\.0\.1:\d+: )") +
                    std::regex_replace(refusal, std::regex(R"([()./])"), R"(\$&)"));
    EXPECT_TRUE(std::regex_search(l, line)) << refusal << l;
  }
  EXPECT_EQ(l.find("tm_server::"), std::string::npos) << l;
}

// Two services of one user (two servers, two ports) share the lease file
// and both keep its heartbeat, also without alerts: each rewrites it every
// pass through a temporary name of its own, so neither renames the other's
// half-written file and no write fails. A service that stops removes the
// file only while it holds its own lease; the other's comes back with its
// next heartbeat, and the last to stop leaves no file.
TEST_F(Service, TwoServicesShareTheLeaseWithoutSpoilingEachOthersWrites) {
  ServerProcess other_server;
  ASSERT_TRUE(other_server.ready()) << other_server.err();
  TempDir shared;
  const std::filesystem::path file = std::filesystem::path(shared.path()) / "timora" / "tm-notify" / "lease.json";
  auto service = [&](std::uint16_t port, const std::string& name) {
    shared.write(name + ".toml",
                 "enabled = true\nhourly_checkins = false\nnew_day_greetings = false\nserver_monitoring = false\n"
                 "productivity_score = false\nalerts = []\n");
    bbtest::Options o;
    o.binary = TM_NOTIFY_BINARY;
    o.args = {"-o", "-c", shared.file(name + ".toml"), "--port", std::to_string(port), "start"};
    o.env = {{"TZ", "UTC"}, {"XDG_DATA_HOME", shared.path()}};
    o.pass_port = false;
    o.wait_ready = false;
    return std::make_unique<ServerProcess>(std::move(o));
  };
  auto holds = [&](const ServerProcess& p) {
    return slurp(file).find("\"pid\": " + std::to_string(p.pid()) + ",") != std::string::npos;
  };
  auto first = service(server_.port(), "first");
  ASSERT_TRUE(wait_for([&] { return holds(*first); }, 60s)) << first->err();
  auto second = service(other_server.port(), "second");
  ASSERT_TRUE(wait_for([&] { return holds(*second); }, 60s)) << second->err();
  // The first's heartbeat goes on beside the second's.
  ASSERT_TRUE(wait_for([&] { return holds(*first); }, 60s)) << first->err();

  ASSERT_TRUE(first->signal(SIGINT));
  EXPECT_EQ(first->wait(10s), 0) << first->err();
  EXPECT_TRUE(wait_for([&] { return holds(*second); }, 60s)) << "the second's lease is back";

  ASSERT_TRUE(second->signal(SIGINT));
  EXPECT_EQ(second->wait(10s), 0) << second->err();
  EXPECT_FALSE(std::filesystem::exists(file));
  for (const auto* p : {first.get(), second.get()}) {
    EXPECT_EQ(p->err().find("lease"), std::string::npos) << "no failed lease write: " << p->err();
  }
}

}  // namespace
}  // namespace nbtest
