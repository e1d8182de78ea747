// The activity check, the day's category times, the check-ins and the score
// against a real tm-server seeded through REST.
#include <gtest/gtest.h>

#include <set>

#include "recording_sink.hpp"
#include "seed.hpp"
#include "tm_client/blocking.hpp"
#include "tm_models/timestamp.hpp"
#include "tm_notify/checkin.hpp"
#include "tm_notify/queries.hpp"
#include "tm_notify/notifier.hpp"
#include "tm_platform/log.hpp"
#include "tm_testsupport/env_var.hpp"

namespace tm_notify {
namespace {

using tm_models::Instant;
using tm_models::Span;
using tm_notify_test::RecordingSink;
using tm_notify_test::Seed;

Instant at(const char* text) { return tm_models::parse_timestamp(text).value(); }

class QueriesServer : public ::testing::Test {
 protected:
  // The members, including the client and the notifier, are already built when this runs; it stops
  // the test before any query if the server did not come up.
  void SetUp() override { ASSERT_TRUE(server_.ready()) << server_.err(); }

  // 2025-03-10, UTC: two hours of vim, half an hour of YouTube, a quarter of
  // an hour of something else, and another hour of vim while away.
  void seed_day() {
    // The active stretch ends at 11:45, but the windows in it end at 10:45, which leaves an hour
    // without a window that adds nothing. The counted time is 3600 + 1800 + 900 + 3600 = 9900 s,
    // of which vim has 7200.
    seed_.status("2025-03-10T08:00:00Z", 3 * 3600 + 45 * 60, true);
    seed_.status("2025-03-10T11:45:00Z", 3600, false);
    seed_.app("2025-03-10T08:00:00Z", 3600, "vim");
    seed_.app("2025-03-10T09:00:00Z", 1800, "Firefox", "YouTube - cats");
    seed_.app("2025-03-10T09:30:00Z", 900, "foo");
    seed_.app("2025-03-10T09:45:00Z", 3600, "vim");
    seed_.app("2025-03-10T11:45:00Z", 3600, "vim");
  }

  // Set up before server_ so that the variable is in place when the server process starts.
  tm_testsupport::TempDir home_{"tm-notify-queries"};
  tm_testsupport::EnvVar xdg_{"XDG_DATA_HOME", home_.path()};
  bbtest::ServerProcess server_;
  Seed seed_{server_, "box"};
  Instant now_ = at("2025-03-10T12:00:00Z");
  std::shared_ptr<RecordingSink> sink_ = std::make_shared<RecordingSink>();
  // The clock reads now_ on each call, so tests move time by assigning to it. The members used
  // here must stay declared above this one.
  Notifier n_{tm_client::blocking::TmClient::create_loopback(server_.port(), "tm-notify-queries-test").value(), "box",
              NotifierOptions{.sink = sink_, .clock = [this] { return now_; }, .zone = tm_platform::TimeZone::utc()}};
  // The notifier's own query object, so what a test reads here is what the check-ins work with.
  CategoryQueries& queries_ = n_.queries();
};

TEST_F(QueriesServer, CategoryTimesAtEveryLevel) {
  seed_day();
  // Without a date the day is taken from the notifier's clock. No classes are stored in this test,
  // so the built-in rules do the sorting.
  auto paths = queries_.category_durations(std::nullopt, CategoryLevel::Paths);
  ASSERT_TRUE(paths) << paths.error().message;
  EXPECT_EQ(*paths, (CategoryTimes{{"All", 9900}, {"Work > Programming", 7200}, {"Media > Video", 1800},
                                   {"Uncategorized", 900}}));
  EXPECT_EQ(queries_.category_durations(std::nullopt, CategoryLevel::TopLevel).value(),
            (CategoryTimes{{"All", 9900}, {"Work", 7200}, {"Media", 1800}, {"Uncategorized", 900}}));
  // Here the same seconds are listed under the parent and under the child, so the entries add up
  // to more than "All".
  auto all = queries_.category_durations(std::nullopt, CategoryLevel::AllLevels).value();
  EXPECT_EQ(all.at("Work"), 7200);
  EXPECT_EQ(all.at("Work > Programming"), 7200);
  // Another day: nothing.
  EXPECT_EQ(queries_.category_durations(at("2025-03-12T12:00:00Z"), CategoryLevel::Paths).value(),
            (CategoryTimes{{"All", 0}}));
}

TEST_F(QueriesServer, CachedForSixtySeconds) {
  seed_day();
  ASSERT_EQ(queries_.category_durations(std::nullopt, CategoryLevel::Paths).value().at("All"), 9900);
  // Falls into the active hour without a window, so it adds its full 600 s once the server is
  // asked again.
  seed_.app("2025-03-10T10:45:00Z", 600, "Thunderbird");
  now_ = now_.saturating_add(Span::from_nanos(59'900'000'000));
  EXPECT_EQ(queries_.category_durations(std::nullopt, CategoryLevel::Paths).value().at("All"), 9900)
      << "59.9 s later: the stored answer";
  // The age is counted from the first query: at exactly 60 s the answer has expired, and the read
  // at 59.9 s did not renew it.
  now_ = at("2025-03-10T12:01:00Z");
  auto fresh = queries_.category_durations(std::nullopt, CategoryLevel::Paths).value();
  EXPECT_EQ(fresh.at("All"), 9900 + 600) << "60 s later: asked again";
  EXPECT_EQ(fresh.at("Comms > Email"), 600);
}

TEST_F(QueriesServer, ActivityInTheLastThreeMinutes) {
  seed_.status("2025-03-10T11:00:00Z", 3600, true);
  // Ends at 11:59:50, ten seconds before the active period does, and so sets the edge for the
  // checks below.
  seed_.app("2025-03-10T11:00:00Z", 3590, "vim");
  now_ = at("2025-03-10T12:00:00Z");
  EXPECT_EQ(queries_.check_recent_activity("box").value(), true) << "170 s of the last 180";
  // The window now starts at 11:59:40 and overlaps vim by 10 s; one second earlier it overlaps by
  // 11 s. More than 10 s are needed.
  now_ = at("2025-03-10T12:02:40Z");
  EXPECT_EQ(queries_.check_recent_activity("box").value(), false) << "exactly 10 s is not active";
  now_ = at("2025-03-10T12:02:39Z");
  EXPECT_EQ(queries_.check_recent_activity("box").value(), true) << "11 s";
  auto bad = queries_.check_recent_activity("other");
  ASSERT_FALSE(bad) << "no buckets of that host";
  EXPECT_NE(bad.error().message.find("HTTP status client error (400 Bad Request)"), std::string::npos)
      << bad.error().message;
  // A quote in the host name would end the string inside the query text, so the name is refused
  // with a message of its own instead of an HTTP error.
  auto refused = queries_.check_recent_activity("a\"b");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "Host name \"a\\\"b\" cannot be used in a query");
}

TEST_F(QueriesServer, CheckinsAndTheScore) {
  seed_day();
  // Scores on the parents (rules of type "none"), matching on the children.
  tm_notify_test::put_setting(server_, "classes", R"([
      {"name": ["Work"], "rule": {"type": "none"}, "data": {"score": 1}},
      {"name": ["Work", "Programming"], "rule": {"type": "regex", "regex": "vim"}},
      {"name": ["Media"], "rule": {"type": "none"}, "data": {"score": "-1"}},
      {"name": ["Media", "Video"], "rule": {"type": "regex", "regex": "YouTube"}}])");
  // The short check-in lists top-level categories by falling time and leaves out "All".
  ASSERT_TRUE(send_checkin(n_, "Time today", std::nullopt));
  ASSERT_TRUE(detailed_checkin(n_));
  // Yesterday seen from the next day at 12:00.
  now_ = at("2025-03-11T12:00:00Z");
  ASSERT_TRUE(send_productivity_score(n_));
  auto toasts = sink_->toasts();
  ASSERT_EQ(toasts.size(), 3u);
  EXPECT_EQ(toasts[0].summary, "Time today");
  EXPECT_EQ(toasts[0].body, "- \U0001F4BC Work: 2h\n- \U0001F4F1 Media: 30m\n- \U0001F4CA Uncategorized: 15m");
  EXPECT_EQ(toasts[1].summary, "Detailed Time Summary");
  // Work and Work > Programming have equal times, in no fixed order.
  std::vector<std::string> lines;
  // Splits the body at line feeds. The last line has none, so it is stored with a length of npos,
  // meaning the rest of the string, before the loop ends.
  for (std::size_t from = 0;;) {
    auto lf = toasts[1].body.find('\n', from);
    lines.push_back(toasts[1].body.substr(from, lf == std::string::npos ? lf : lf - from));
    if (lf == std::string::npos) break;
    from = lf + 1;
  }
  ASSERT_EQ(lines.size(), 5u) << toasts[1].body;
  using Set = std::set<std::string>;
  EXPECT_EQ((Set{lines[0], lines[1]}), (Set{"- \U0001F4BC Work: 2h", "- \U0001F4CA Work > Programming: 2h"}));
  EXPECT_EQ((Set{lines[2], lines[3]}), (Set{"- \U0001F4F1 Media: 30m", "- \U0001F4CA Media > Video: 30m"}));
  EXPECT_EQ(lines[4], "- \U0001F4CA Uncategorized: 15m");
  EXPECT_EQ(toasts[2].summary, "Productivity Score");
  // Work 2 h at 1, Media 0.5 h at -1, the rest 0: 1.5 points, 2 of 2.75 h.
  EXPECT_EQ(toasts[2].body, "+1.5 (72.7% productive)");
}

// Between midnight and 04:00 "today" is the day that began at 04:00 the day
// before: twenty minutes of work late in the evening show at 00:30 and
// 03:59, and are gone at 04:00.
TEST_F(QueriesServer, AfterMidnightTheCheckinCountsTheDayStillRunning) {
  struct Case {
    const char* zone;
    const char* now;
    const char* body;  // nothing to say when empty
  };
  // The day changes at 04:00 on the local clock: 03:00Z in Berlin in winter, 06:30Z in St. John's
  // in summer. The pairs one minute apart test both sides of that edge.
  const Case cases[] = {
      {"Europe/Berlin", "2025-03-04T23:30:00Z", "- \U0001F4BC Work: 20m"},  // 00:30
      {"Europe/Berlin", "2025-03-05T02:59:00Z", "- \U0001F4BC Work: 20m"},  // 03:59
      {"Europe/Berlin", "2025-03-05T03:00:00Z", ""},                         // 04:00
      {"America/St_Johns", "2025-07-10T03:00:00Z", "- \U0001F4BC Work: 20m"},
      {"America/St_Johns", "2025-07-10T06:29:00Z", "- \U0001F4BC Work: 20m"},
      {"America/St_Johns", "2025-07-10T06:30:00Z", ""},
  };
  // 22:00 to 22:20 local on 4 March in Berlin and on 9 July in St. John's.
  seed_.status("2025-03-04T21:00:00Z", 1200, true);
  seed_.app("2025-03-04T21:00:00Z", 1200, "vim");
  seed_.status("2025-07-10T00:30:00Z", 1200, true);
  seed_.app("2025-07-10T00:30:00Z", 1200, "vim");
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.zone) + " " + c.now);
    Instant now = at(c.now);
    auto sink = std::make_shared<RecordingSink>();
    auto client = tm_client::blocking::TmClient::create_loopback(server_.port(), "tm-notify-midnight-test");
    ASSERT_TRUE(client) << client.error().to_string();
    auto zone = tm_platform::TimeZone::named(c.zone);
    ASSERT_TRUE(zone) << c.zone;
    // The zone and the clock are fixed when a notifier is built, so each case makes its own. It is
    // declared after now, which its clock refers to, and is destroyed first.
    Notifier n{std::move(*client), "box", NotifierOptions{.sink = sink, .clock = [&] { return now; }, .zone = *zone}};
    auto sent = send_checkin(n, "Time today", std::nullopt);
    ASSERT_TRUE(sent) << sent.error().message;
    auto toasts = sink->toasts();
    if (std::string_view(c.body).empty()) {
      // An empty day must give no toast at all, not one with an empty body. The call to front() is
      // evaluated just when the expectation fails, and then the list has an entry.
      EXPECT_TRUE(toasts.empty()) << toasts.front().body;
    } else {
      ASSERT_EQ(toasts.size(), 1u);
      EXPECT_EQ(toasts[0].body, c.body);
    }
  }
}

// All three calls must succeed and stay silent: having no data is not an error.
TEST_F(QueriesServer, NothingToSayOnAnEmptyDay) {
  ASSERT_TRUE(send_checkin(n_, "Time today", std::nullopt));
  ASSERT_TRUE(detailed_checkin(n_));
  ASSERT_TRUE(send_productivity_score(n_)) << "no rules: no score, no error";
  EXPECT_TRUE(sink_->toasts().empty());
}

TEST_F(QueriesServer, BadClassesFallBackToTheDefaults) {
  seed_day();
  // Valid JSON of the wrong type, a string where a list of rules is expected. The query still
  // succeeds, with one warning in the log.
  tm_notify_test::put_setting(server_, "classes", R"("oops")");
  tm_platform::log::ScopedCapture cap(tm_platform::log::Level::Trace, "tm_notify");
  auto paths = queries_.category_durations(std::nullopt, CategoryLevel::Paths);
  ASSERT_TRUE(paths) << paths.error().message;
  EXPECT_EQ(paths->at("Work > Programming"), 7200) << "the default rules";
  EXPECT_EQ(cap.sink().count("Failed to deserialize classes setting: invalid type: string \"oops\", expected a sequence"),
            1u);
}

TEST_F(QueriesServer, UnquotableSettingsAreRefused) {
  seed_day();
  // A pattern ending in a backslash would swallow the closing quote and the
  // rest of the program; a rule with such a regex likewise.
  tm_notify_test::put_setting(server_, "always_active_pattern", R"("foo\\")");
  tm_notify_test::put_setting(server_, "classes",
                              R"([{"name": ["Evil"], "rule": {"type": "regex", "regex": "x\\"}},
                                  {"name": ["Ed"], "rule": {"type": "regex", "regex": "vim"}}])");
  tm_platform::log::ScopedCapture cap(tm_platform::log::Level::Trace, "tm_notify");
  auto paths = queries_.category_durations(std::nullopt, CategoryLevel::Paths);
  ASSERT_TRUE(paths) << paths.error().message;
  // Just the bad rule is dropped. The other one still sorts the vim time under its own name, so
  // the default rules did not step in.
  EXPECT_EQ(paths->at("Ed"), 7200);
  EXPECT_EQ(cap.sink().count("Ignoring always_active_pattern: it ends in a backslash"), 1u);
  EXPECT_EQ(cap.sink().count("Skipping category rule Evil: its regex ends in a backslash"), 1u);
}

TEST_F(QueriesServer, AlwaysActivePatternCountsWhileAway) {
  seed_day();
  tm_notify_test::put_setting(server_, "always_active_pattern", R"("vim")");
  auto paths = queries_.category_durations(std::nullopt, CategoryLevel::Paths).value();
  // The clock stands at 12:00 but the away hour runs to 12:45 and counts in full, because the
  // query covers the whole day and not the part up to now.
  EXPECT_EQ(paths.at("Work > Programming"), 7200 + 3600) << "the hour of vim while away counts";
}

// The request body is kept between queries only while the settings and the
// day stay the same; the settings are read, and warned about, every time.
TEST_F(QueriesServer, EveryQueryReadsTheSettingsAnew) {
  seed_day();
  const Instant day = now_;
  // This call is not served from the 60 s store: the clock stands still throughout the test, yet
  // the changed settings show in the next answer.
  for (int i = 0; i < 2; ++i) EXPECT_EQ(queries_.query_category_times(day).value().at("Work > Programming"), 7200);
  tm_notify_test::put_setting(server_, "always_active_pattern", R"("vim")");
  EXPECT_EQ(queries_.query_category_times(day).value().at("Work > Programming"), 7200 + 3600);
  // Another day under the same settings must not reuse the request kept for the first one; the
  // line after it goes back to check the reverse.
  EXPECT_EQ(queries_.query_category_times(at("2025-03-11T12:00:00Z")).value(), (CategoryTimes{{"All", 0}}));
  EXPECT_EQ(queries_.query_category_times(day).value().at("Work > Programming"), 7200 + 3600);
  tm_notify_test::put_setting(server_, "always_active_pattern", R"("foo\\")");
  tm_platform::log::ScopedCapture cap(tm_platform::log::Level::Trace, "tm_notify");
  // The refused pattern counts as none, so the away hour drops out again. The capture starts after
  // the earlier queries, so the two warnings come from these two.
  for (int i = 0; i < 2; ++i) EXPECT_EQ(queries_.query_category_times(day).value().at("Work > Programming"), 7200);
  EXPECT_EQ(cap.sink().count("Ignoring always_active_pattern: it ends in a backslash"), 2u);
}

}  // namespace
}  // namespace tm_notify
