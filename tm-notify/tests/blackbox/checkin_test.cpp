// The one-shot check-ins end to end: the real binary with --output-only
// against a real tm-server seeded through REST for this machine's host name.
#include <gtest/gtest.h>

#include <regex>

#include <fmt/format.h>

#include "notify_process.hpp"
#include "seed.hpp"
#include "tm_models/time.hpp"
#include "tm_models/timestamp.hpp"
#include "tm_platform/host_name.hpp"
#include "tm_platform/utf8.hpp"

namespace nbtest {
namespace {

using bbtest::ServerProcess;
using bbtest::TempDir;
using tm_notify_test::Seed;

std::string host() { return tm_platform::utf8_lossy(tm_platform::host_name().value_or("unknown")); }

// "HH:MM" from 05:00 on the date of today's notifier day (UTC): the day
// that began at the last 04:00, whatever the hour now.
std::string today(int minutes_after_five) {
  auto c = tm_models::Instant::now().saturating_sub(tm_models::Span::seconds(4 * 3600)).civil();
  int m = 5 * 60 + minutes_after_five;
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:00Z", c.year, c.month, c.day, m / 60, m % 60);
}

class Checkin : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.ready()) << server_.err();
    dir_.write("c.toml", "enabled = true\n");
  }
  NotifyRun run(const std::string& command, const std::string& tz = "UTC") {
    return NotifyRun({"-o", "-c", dir_.file("c.toml"), "--port", std::to_string(server_.port()), command},
                     {{"TZ", tz}});
  }
  ServerProcess server_;
  TempDir dir_;
};

TEST_F(Checkin, PrintsTheSummaryLine) {
  Seed seed(server_, host());
  seed.status(today(0), 3 * 3600, true);
  seed.app(today(0), 3600, "vim");
  seed.app(today(60), 1800, "Firefox", "YouTube - cats");
  seed.app(today(90), 60, "foo");  // below 2 %: left out
  NotifyRun r = run("checkin");
  ASSERT_EQ(r.code(), 0) << r.err();
  std::regex line(
      R"(\{"app":"Timora","message":"- \xF0\x9F\x92\xBC Work: 1h\\n- \xF0\x9F\x93\xB1 Media: 30m",)"
      R"("timestamp":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?\+00:00","title":"Time today"\}\n)");
  EXPECT_TRUE(std::regex_match(r.out(), line)) << r.out();
  EXPECT_NE(r.log().find("INFO tm_notify] Sending checkin: Time today"), std::string::npos) << r.log();
}

TEST_F(Checkin, DetailedHasAtMostTenLines) {
  Seed seed(server_, host());
  seed.status(today(0), 4 * 3600, true);
  int at = 0;
  for (const char* app : {"libreoffice", "vim", "Timora", "Gimp", "Kdenlive", "Audacity", "Blender", "Minecraft", "VLC",
                          "reddit", "Spotify", "Telegram", "Thunderbird"}) {
    seed.app(today(at), 600, app);
    at += 10;
  }
  NotifyRun r = run("checkin-detailed");
  ASSERT_EQ(r.code(), 0) << r.err();
  const std::string out = r.out();
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << "one notification: " << out;
  EXPECT_NE(out.find(R"("title":"Detailed Time Summary"})"), std::string::npos) << out;
  std::size_t items = 0;
  for (auto p = out.find("- "); p != std::string::npos; p = out.find("\\n- ", p + 1)) ++items;
  EXPECT_EQ(items, 10u) << out;
  // The parents lead with their whole subtree's time.
  EXPECT_NE(out.find("\"message\":\"- \xF0\x9F\x92\xBC Work: 1h 10m\\n"), std::string::npos) << out;
}

TEST_F(Checkin, ADayWithoutTimePrintsNothing) {
  Seed seed(server_, host());
  for (const char* command : {"checkin", "checkin-detailed"}) {
    NotifyRun r = run(command);
    EXPECT_EQ(r.code(), 0) << command << r.err();
    EXPECT_EQ(r.out(), "") << command;
  }
}

TEST_F(Checkin, AnErrorReplyEndsWithTheStatusError) {
  // No buckets of this host: the server refuses the query with 400.
  NotifyRun r = run("checkin");
  EXPECT_EQ(r.code(), 1);
  EXPECT_EQ(r.out(), "");
  const std::string want = "Fatal error: HTTP status client error (400 Bad Request) for url (http://127.0.0.1:" +
                           std::to_string(server_.port()) + "/api/0/query)";
  EXPECT_NE(r.log().find(want), std::string::npos) << r.log();
  EXPECT_NE(r.err().find("Error: HTTP status client error (400 Bad Request)"), std::string::npos) << r.err();
  // The server's reason follows the status: the bucket it lacks.
  const std::string reason =
      ": BucketNotFound(\"Failed to find bucket matching filter 'tm-watcher-window_" + host() + "'\")";
  EXPECT_NE(r.log().find(want + reason + "\n"), std::string::npos) << r.log();
  EXPECT_TRUE(r.err().ends_with("/api/0/query)" + reason + "\n")) << r.err();
}

// A toast without a session bus: the bus's text, then which bus and what to do.
TEST_F(Checkin, NoSessionBusSaysWhichBusAndWhatToDo) {
  Seed seed(server_, host());
  seed.status(today(0), 3600, true);
  seed.app(today(0), 3600, "vim");
  NotifyRun r({"-c", dir_.file("c.toml"), "--port", std::to_string(server_.port()), "checkin"},
              {{"TZ", "UTC"}, {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + dir_.file("no-bus")}});
  EXPECT_EQ(r.code(), 1) << r.err();
  EXPECT_TRUE(r.err().ends_with("\nError: Could not connect: No such file or directory (the D-Bus session bus, at "
                                "unix:path=" + dir_.file("no-bus") +
                                "; desktop notifications need the bus of a desktop session: run inside that session or "
                                "set DBUS_SESSION_BUS_ADDRESS to its address)\n"))
      << r.err();
}

// The message of an output-only line.
std::string message(const std::string& out) {
  auto at = out.find(R"("message":")");
  if (at == std::string::npos) return "";
  at += 11;
  return out.substr(at, out.find('"', at) - at);
}

// Each form of TZ the C library takes is the zone it names, for the day and
// for the log's timestamps alike: "XXX+9", the file "posix/Etc/GMT+9" and the
// absolute file ":/usr/share/zoneinfo/Etc/GMT+9" are Etc/GMT+9 (UTC-9), not
// UTC. One hour of work lies only in the UTC-9 day of today, half an hour of
// video only in the UTC day.
TEST_F(Checkin, EachFormOfTzIsTheZoneItNames) {
  using tm_models::Instant;
  using tm_models::Span;
  const Instant now = Instant::now();
  auto day_start = [](Instant moment, std::int64_t offset_hours) {
    // The day that began at the last 04:00 local (a zone of fixed offset).
    auto local = moment.saturating_add(Span::seconds((offset_hours - 4) * 3600)).civil();
    auto midnight = tm_models::parse_timestamp(fmt::format("{:04}-{:02}-{:02}T00:00:00Z", local.year, local.month, local.day));
    return midnight.value().saturating_add(Span::seconds((4 - offset_hours) * 3600));
  };
  const Instant utc = day_start(now, 0), west = day_start(now, -9);
  const Span day = Span::seconds(86400), hour = Span::seconds(3600);
  const Instant only_west = west > utc ? utc.saturating_add(day).saturating_add(hour) : west.saturating_add(hour);
  const Instant only_utc = west > utc ? utc.saturating_add(hour) : west.saturating_add(day).saturating_add(hour);
  Seed seed(server_, host());
  seed.status(tm_models::timestamp_text(only_west), 3600, true);
  seed.app(tm_models::timestamp_text(only_west), 3600, "vim");
  seed.status(tm_models::timestamp_text(only_utc), 1800, true);
  seed.app(tm_models::timestamp_text(only_utc), 1800, "Firefox", "YouTube");

  NotifyRun named = run("checkin", "Etc/GMT+9");
  NotifyRun in_utc = run("checkin", "UTC");
  ASSERT_EQ(named.code(), 0) << named.err();
  EXPECT_EQ(message(named.out()), "- \xF0\x9F\x92\xBC Work: 1h") << named.out();
  EXPECT_EQ(message(in_utc.out()), "- \xF0\x9F\x93\xB1 Media: 30m") << in_utc.out();

  for (const char* tz : {"XXX+9", "posix/Etc/GMT+9", ":/usr/share/zoneinfo/Etc/GMT+9"}) {
    NotifyRun r = run("checkin", tz);
    ASSERT_EQ(r.code(), 0) << tz << ": " << r.err();
    EXPECT_EQ(message(r.out()), message(named.out())) << tz << ": " << r.out();
    const std::string log = r.log();
    EXPECT_EQ(log.find("Unknown time zone"), std::string::npos) << tz << ": " << log;

    // The log's first line carries the local time of UTC-9.
    std::smatch m;
    ASSERT_TRUE(std::regex_search(log, m, std::regex(R"(\[(\d{4}-\d\d-\d\d) (\d\d):(\d\d):\d\d INFO tm_notify\] Starting\.\.\.)")))
        << tz << ": " << log;
    auto stamp = tm_models::parse_timestamp(m[1].str() + "T" + m[2].str() + ":" + m[3].str() + ":00Z").value();
    const auto west_now = now.saturating_sub(Span::seconds(9 * 3600));
    EXPECT_LE(stamp, west_now.saturating_add(Span::seconds(300))) << tz << ": " << log;
    EXPECT_GE(stamp, west_now.saturating_sub(Span::seconds(300))) << tz << ": " << log;
  }
}

// An unknown name is said once, and the day and the log are UTC's.
TEST_F(Checkin, AnUnknownZoneNameWarnsAndIsUtc) {
  Seed seed(server_, host());
  seed.status(today(0), 3600, true);
  seed.app(today(0), 3600, "vim");
  NotifyRun r = run("checkin", "Nowhere/Atlantis");
  ASSERT_EQ(r.code(), 0) << r.err();
  EXPECT_EQ(message(r.out()), "- \xF0\x9F\x92\xBC Work: 1h") << r.out();
  const std::string warning = "WARN tm_notify] Unknown time zone \"Nowhere/Atlantis\" in TZ, using UTC\n";
  const std::string log = r.log();
  ASSERT_NE(log.find(warning), std::string::npos) << log;
  EXPECT_EQ(log.find(warning, log.find(warning) + 1), std::string::npos) << "once";
}

}  // namespace
}  // namespace nbtest
