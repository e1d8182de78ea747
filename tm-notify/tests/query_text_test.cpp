// The programs the notifier sends, byte for byte, and replies the real server
// never gives, against the recording stub.
#include <gtest/gtest.h>

#include "tm_testsupport/recording_stub.hpp"
#include "tm_client/blocking.hpp"
#include "tm_notify/queries.hpp"
#include "tm_models/timestamp.hpp"
#include "tm_testsupport/env_var.hpp"
#include "tm_testsupport/temp_dir.hpp"

namespace tm_notify {
namespace {

using tm_client_test::Recorded;
using tm_client_test::RecordingStub;
using tm_client_test::StubReply;

tm_models::Instant at(const char* t) { return tm_models::parse_timestamp(t).value(); }

// The head with the stub's pattern and rules, as the server must receive it.
const std::string kHead =
    "events = flood(query_bucket(find_bucket(\"tm-watcher-window_box\")));\n"
    "not_afk = flood(query_bucket(find_bucket(\"tm-watcher-afk_box\")));\n"
    "not_afk = filter_keyvals(not_afk, \"status\", [\"not-afk\"]);\n"
    "not_treat_as_afk = filter_keyvals_regex(events, \"app\", \"zoom|\\\"meet\\\"\");\n"
    "not_afk = period_union(not_afk, not_treat_as_afk);\n"
    "not_treat_as_afk = filter_keyvals_regex(events, \"title\", \"zoom|\\\"meet\\\"\");\n"
    "not_afk = period_union(not_afk, not_treat_as_afk);\n"
    "events = filter_period_intersect(events, not_afk);\n"
    "events = categorize(events, [[[\"Work\", \"Programming\"], {\"type\": \"regex\", \"regex\": "
    "\"\\bvim\\b\", \"ignore_case\": true}], [[\"Off\"], {\"type\": \"none\", \"ignore_case\": false}]]);";

// The JSON array of the program's lines, as in the request body.
std::string lines_json(const std::string& program) {
  // Splits at each line feed, so a program of two lines gives an array of two strings. A line feed
  // at the very end would add an empty last element, which is why the expected programs end
  // without one.
  std::string out = "[";
  std::size_t from = 0;
  for (bool first = true;; first = false) {
    auto lf = program.find('\n', from);
    if (!first) out += ',';
    // With no line feed left, lf is npos, and as a length that takes the rest of the string.
    tm_models::write_json_string(out, program.substr(from, lf == std::string::npos ? lf : lf - from));
    if (lf == std::string::npos) break;
    from = lf + 1;
  }
  return out + "]";
}

// Member order matters here. The data directory is redirected before the client is created, reply_
// exists before the stub whose handler reads it, and queries_ follows the link it is built on.
// Destruction runs in reverse, so the stub is gone before reply_ is.
class QueryText : public ::testing::Test {
 protected:
  std::vector<Recorded> queries() const {
    std::vector<Recorded> out;
    for (auto& r : stub_.requests()) {
      // The settings requests reach the same stub, so only the query posts are kept; otherwise the
      // sizes checked in the tests would count them too.
      if (r.line.starts_with("POST /api/0/query ")) out.push_back(r);
    }
    return out;
  }
  tm_testsupport::TempDir home_{"tm-notify-query-text"};
  tm_testsupport::EnvVar xdg_{"XDG_DATA_HOME", home_.path()};
  std::string reply_ = "[{}]";
  RecordingStub stub_{[this](const Recorded& r) {
    // Off has no ignore_case, which the program must write as false, and its regex must not appear
    // there at all because its type is none.
    if (r.line.starts_with("GET /api/0/settings/classes ")) {
      return StubReply{200, R"([{"id": 1, "name": ["Work", "Programming"],
          "rule": {"type": "regex", "regex": "\\bvim\\b", "ignore_case": true}},
          {"name": ["Off"], "rule": {"type": "none", "regex": "ignored"}}])"};
    }
    // The pattern arrives with a leading space and a trailing line feed. The expected head has
    // both trimmed and the inner quotes escaped.
    if (r.line.starts_with("GET /api/0/settings/always_active_pattern ")) {
      return StubReply{200, R"(" zoom|\"meet\"\n")"};
    }
    return StubReply{200, reply_};
  }};
  ServerLink link_{tm_client::blocking::TmClient::create_loopback(stub_.port(), "tm-notify-query-text").value(), "box"};
  // A fixed clock makes the periods in the request bodies exact. Berlin is one hour ahead of UTC
  // on this date.
  CategoryQueries queries_{link_, [] { return at("2025-03-10T12:00:00.5Z"); },
                           *tm_platform::TimeZone::named("Europe/Berlin")};
};

TEST_F(QueryText, ActivityProgramAndPeriod) {
  reply_ = R"([{"duration": 42}])";
  ASSERT_EQ(queries_.check_recent_activity("box").value(), true);
  auto sent = queries();
  ASSERT_EQ(sent.size(), 1u);
  // The period ends at the clock's time and starts three minutes earlier, and the half second is
  // sent as three digits, .500.
  EXPECT_EQ(sent[0].body, "{\"query\":" +
                              lines_json(kHead + "\nduration = sum_durations(events);\n"
                                                 "RETURN = {\"duration\": duration};") +
                              ",\"timeperiods\":[\"2025-03-10T11:57:00.500+00:00/2025-03-10T12:00:00.500+00:00\"]}");
}

TEST_F(QueryText, CategoryProgramAndTheDayInItsZone) {
  reply_ = R"([{"duration": 5, "cat_events": []}])";
  ASSERT_EQ(queries_.category_durations(std::nullopt, CategoryLevel::Paths).value(), (CategoryTimes{{"All", 5}}));
  auto sent = queries();
  ASSERT_EQ(sent.size(), 1u);
  // The day runs from 04:00 to 04:00 local time, which is 03:00 UTC in Berlin on this date. Whole
  // seconds are sent without a fraction, unlike the activity period.
  EXPECT_EQ(sent[0].body,
            "{\"query\":" +
                lines_json(kHead +
                           "\nduration = sum_durations(events);\n"
                           "cat_events = sort_by_duration(merge_events_by_keys(events, [\"$category\"]));\n"
                           "RETURN = {\"duration\": duration, \"cat_events\": cat_events};") +
                ",\"timeperiods\":[\"2025-03-10T03:00:00+00:00/2025-03-11T03:00:00+00:00\"]}");
}

TEST_F(QueryText, AnEmptyReplyIsNoResult) {
  reply_ = "[]";
  auto times = queries_.category_durations(std::nullopt, CategoryLevel::Paths);
  ASSERT_FALSE(times);
  EXPECT_EQ(times.error().message, "No query results");
  auto active = queries_.check_recent_activity("box");
  ASSERT_FALSE(active);
  EXPECT_EQ(active.error().message, "No query results");
  // Nothing stored after a failure: the next call asks again.
  reply_ = R"([{"duration": 1}])";
  EXPECT_EQ(queries_.category_durations(std::nullopt, CategoryLevel::Paths).value(), (CategoryTimes{{"All", 1}}));
  // Two failed calls and the repeated one make three posts; a stored failure would have left the
  // count at two.
  EXPECT_EQ(queries().size(), 3u);
}

}  // namespace
}  // namespace tm_notify
