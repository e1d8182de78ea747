/*
 * Pins the two texts made from a sync report: the JSON file, by comparing bytes with golden files
 * or literals, and the "Last pass" view for people. Where a text can be written, the JSON tests
 * also parse it again with SyncReport::from_json, so writer and reader cannot drift apart
 * unnoticed. Changing the layout means changing the golden files too.
 */
#include <gtest/gtest.h>

#include "report_test_support.hpp"

namespace tm_sync {
namespace {

using test::at;
using test::golden;

TEST(ReportFile, PushReportIsByteEqualToGoldenAndSumsUp) {
  SyncReport r = test::push_report();
  auto text = report_file_text(r);
  ASSERT_TRUE(text) << text.error();
  EXPECT_EQ(*text, golden("push-report.json"));
  EXPECT_EQ(summarize_report(r), "Pushed 2 new events across 1 bucket(s)");
  auto back = SyncReport::from_json(*text);
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(*back, r);
}

TEST(ReportFile, EveryOutcomeAndEscapesMatchGoldenAndReadBack) {
  SyncReport r = test::both_report();
  auto text = report_file_text(r);
  ASSERT_TRUE(text) << text.error();
  EXPECT_EQ(*text, golden("both-report.json"));
  auto back = SyncReport::from_json(*text);
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(*back, r);
}

TEST(ReportFile, EmptyReportWritesEmptyListsOnTheMemberLine) {
  // begin sets `finished` to the same instant as `started`, which is why both lines below carry
  // one time. The text ends at the brace, with no newline.
  SyncReport r = SyncReport::begin(SyncMode::Pull, at("2025-03-01T08:15:02Z"));
  auto text = report_file_text(r);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text,
            "{\n  \"started\": \"2025-03-01T08:15:02Z\",\n  \"finished\": \"2025-03-01T08:15:02Z\",\n"
            "  \"mode\": \"pull\",\n  \"peers\": [],\n  \"pushed\": [],\n  \"warnings\": []\n}");
  auto back = SyncReport::from_json(*text);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, r);
}

TEST(ReportFile, FractionsHaveAsFewOfThreeSixOrNineDigitsAsAreExact) {
  // The shortest exact form wins: 250 ms needs three digits, 250 µs six, 1 ns nine, and a zero
  // fraction none. The last case is also moved to UTC: 10:15:02.1 at +02:00 becomes 08:15:02.100Z.
  struct Case {
    const char* in;
    const char* written;
  } cases[] = {
      {"2025-03-01T08:15:02.250Z", "\"2025-03-01T08:15:02.250Z\""},
      {"2025-03-01T08:15:02.000250Z", "\"2025-03-01T08:15:02.000250Z\""},
      {"2025-03-01T08:15:02.000000001Z", "\"2025-03-01T08:15:02.000000001Z\""},
      {"2025-03-01T08:15:02.000000000Z", "\"2025-03-01T08:15:02Z\""},
      {"2025-03-01T10:15:02.1+02:00", "\"2025-03-01T08:15:02.100Z\""},
  };
  for (const auto& c : cases) {
    SyncReport r = SyncReport::begin(SyncMode::Push, at(c.in));
    auto text = report_file_text(r);
    ASSERT_TRUE(text);
    EXPECT_NE(text->find(std::string("\"started\": ") + c.written + ",\n"), std::string::npos) << c.in << "\n" << *text;
    auto back = SyncReport::from_json(*text);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->started, at(c.in)) << c.in;
  }
}

TEST(ReportFile, PathThatIsNotUtf8CannotBeWritten) {
  SyncReport r = SyncReport::begin(SyncMode::Pull, {});
  // A path is refused rather than patched, since a replaced byte would name a different file.
  r.peers.push_back({"d", "h", std::string("/sync/\xff.db"), PeerOutcome::imported(), {}});
  auto text = report_file_text(r);
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error(), "path contains invalid UTF-8 characters");
}

TEST(ReportFile, OtherTextsThatAreNotUtf8AreWrittenReadably) {
  SyncReport r = SyncReport::begin(SyncMode::Pull, at("2025-03-01T08:15:02Z"));
  // Here the byte 0xFF turns into U+FFFD, the three bytes EF BF BD. The change is one-way: reading
  // back gives the replacement, not the original byte.
  r.warnings = {"bad \xff byte"};
  auto text = report_file_text(r);
  ASSERT_TRUE(text);
  EXPECT_NE(text->find("\"bad \xef\xbf\xbd byte\""), std::string::npos) << *text;
  auto back = SyncReport::from_json(*text);
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(back->warnings, std::vector<std::string>{"bad \xef\xbf\xbd byte"});
}

TEST(ReportView, MatchesGoldenText) {
  EXPECT_EQ(render_last_pass(test::both_report()), golden("last-pass.txt"));
}

TEST(ReportView, NoPeersNoWarningsNothingPushed) {
  SyncReport r = SyncReport::begin(SyncMode::Push, at("2025-03-01T08:15:02.250Z"));
  // The view writes UTC as "+00:00", whereas the file uses "Z".
  EXPECT_EQ(render_last_pass(r),
            "Last pass\n---------\n"
            "started:  2025-03-01T08:15:02.250+00:00\n"
            "finished: 2025-03-01T08:15:02.250+00:00\n"
            "mode:     push\n"
            "peers:    0 imported, 0 skipped, 0 failed\n"
            "events:   0 pulled, 0 pushed (0 total)\n"
            "peers:    []\n");
}

}  // namespace
}  // namespace tm_sync
