/*
 * Covers what is done with a report in memory: the one-line summary for each mode, the event
 * total, the failure texts, the logging of warnings and the merging of two reports. The reports
 * are built from small helpers rather than files, so the expected counts can be added up from the
 * numbers in each test.
 */
#include <gtest/gtest.h>

#include "tm_models/timestamp.hpp"
#include "tm_platform/log.hpp"
#include "tm_sync/report.hpp"

namespace tm_sync {
namespace {

// Dereferences the result unchecked, so `text` must be a valid timestamp.
tm_models::Instant at(const char* text) { return *tm_models::parse_timestamp(text); }

BucketReport bucket(std::string id, std::int64_t n) { return {std::move(id), n, std::nullopt}; }

PeerReport peer(std::string host, PeerOutcome outcome, std::vector<BucketReport> buckets = {}) {
  // Values in braces are evaluated from left to right, so "dev-" + host is built before the next
  // value moves `host` away. Swapping the two, or using a parenthesised call, would lose that
  // guarantee.
  return {"dev-" + host, std::move(host), "/sync/" + std::string("x.db"), std::move(outcome), std::move(buckets)};
}

// The buckets add up to 5 + 3 + 4 = 12 events, with two peers imported and one skipped.
SyncReport pull_of_three() {
  SyncReport r = SyncReport::begin(SyncMode::Pull, at("2025-03-01T08:15:02Z"));
  r.peers.push_back(peer("a", PeerOutcome::imported(), {bucket("b1", 5)}));
  r.peers.push_back(peer("b", PeerOutcome::imported(), {bucket("b2", 3), bucket("b3", 4)}));
  r.peers.push_back(peer("c", PeerOutcome::skipped("incompatible database version")));
  return r;
}

TEST(ReportSummary, PushForm) {
  SyncReport r = SyncReport::begin(SyncMode::Push, at("2025-03-01T08:15:02Z"));
  r.pushed = {bucket("w", 2)};
  EXPECT_EQ(summarize_report(r), "Pushed 2 new events across 1 bucket(s)");
  // A bucket with no new events still counts as a bucket: the events stay at 2, the buckets go to
  // 2.
  r.pushed.push_back(bucket("x", 0));
  EXPECT_EQ(summarize_report(r), "Pushed 2 new events across 2 bucket(s)");
}

TEST(ReportSummary, PullFormWithAndWithoutWarnings) {
  SyncReport r = pull_of_three();
  EXPECT_EQ(summarize_report(r), "Pulled 12 new events from 2/3 peers (1 skipped, 0 failed)");
  // Warnings are appended to the summary in their order, each after "; ".
  r.warnings = {"a", "b"};
  EXPECT_EQ(summarize_report(r), "Pulled 12 new events from 2/3 peers (1 skipped, 0 failed); a; b");
}

TEST(ReportSummary, BothFormCountsFailedPeersBucketsToo) {
  SyncReport r = pull_of_three();
  r.mode = SyncMode::Both;
  r.peers.push_back(peer("d", PeerOutcome::failed("disk I/O error"), {bucket("b4", 1)}));
  r.pushed = {bucket("p", 9), bucket("q", 1)};
  // The failed peer's one event counts, as it was taken in before the failure: 12 + 1 = 13 in and
  // 9 + 1 = 10 pushed, 23 together. The peer itself is not among the 2 of 4.
  EXPECT_EQ(summarize_report(r), "Synced 13 events in from 2/4 peers (1 skipped, 1 failed); pushed 10 events");
  EXPECT_EQ(r.total_events(), 23);
}

TEST(ReportSummary, TotalSaturatesInsteadOfOverflowing) {
  SyncReport r = SyncReport::begin(SyncMode::Both, {});
  // INT64_MAX + 1 would overflow a signed sum, which is undefined in C++. The total stays at the
  // maximum, and the peer's 5 must not move it either.
  r.pushed = {bucket("p", INT64_MAX), bucket("q", 1)};
  r.peers.push_back(peer("a", PeerOutcome::imported(), {bucket("b", 5)}));
  EXPECT_EQ(r.total_events(), INT64_MAX);
}

TEST(ReportFailures, PullAndPushFailureTexts) {
  SyncReport r = SyncReport::begin(SyncMode::Pull, {});
  // Both kinds of failure end up as plain warnings, in the order they were recorded.
  r.record_pull_failure("laptop", "connection refused");
  r.record_push_failure("disk full");
  EXPECT_EQ(r.warnings, (std::vector<std::string>{"pull from laptop failed: connection refused", "push failed: disk full"}));
}

TEST(ReportWarnings, CollectedInOrderAndEachLoggedAtWarn) {
  tm_platform::log::ScopedCapture capture(tm_platform::log::Level::Trace);
  SyncReport r = SyncReport::begin(SyncMode::Pull, {});
  // Already in the report, so it stays first and is not logged again: three warnings, but two log
  // lines.
  r.warnings = {"earlier"};
  collect_warnings(r, {"peer \"x\" has no database", "second"});
  EXPECT_EQ(r.warnings, (std::vector<std::string>{"earlier", "peer \"x\" has no database", "second"}));
  auto lines = capture.sink().lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].level, tm_platform::log::Level::Warn);
  EXPECT_EQ(lines[0].target, "tm_sync::report");
  EXPECT_EQ(lines[0].message, "peer \"x\" has no database");
  EXPECT_EQ(lines[1].message, "second");
}

TEST(ReportMerge, KeepsOrderAndMakesMixedModesBoth) {
  SyncReport push = SyncReport::begin(SyncMode::Push, at("2025-03-01T08:00:05Z"));
  push.finished = at("2025-03-01T08:00:06Z");
  push.pushed = {bucket("p1", 1)};
  push.warnings = {"w1"};
  push.peers.push_back(peer("a", PeerOutcome::imported()));

  SyncReport pull = pull_of_three();
  pull.started = at("2025-03-01T08:00:01Z");
  pull.finished = at("2025-03-01T08:00:09Z");
  pull.pushed = {bucket("p2", 2)};
  pull.warnings = {"w2", "w3"};

  // Lists are joined, not matched up: 1 + 3 peers give 4, and host "a" appears twice. Both times
  // come from `pull`, which started earlier and finished later.
  push.merge(pull);
  EXPECT_EQ(push.mode, SyncMode::Both);
  EXPECT_EQ(push.started, at("2025-03-01T08:00:01Z"));
  EXPECT_EQ(push.finished, at("2025-03-01T08:00:09Z"));
  ASSERT_EQ(push.peers.size(), 4u);
  EXPECT_EQ(push.peers[0].hostname, "a");
  EXPECT_EQ(push.peers[1].hostname, "a");
  EXPECT_EQ(push.peers[3].hostname, "c");
  ASSERT_EQ(push.pushed.size(), 2u);
  EXPECT_EQ(push.pushed[1].bucket_id, "p2");
  EXPECT_EQ(push.warnings, (std::vector<std::string>{"w1", "w2", "w3"}));

  // Same modes stay; the earlier start and later finish win from either side.
  SyncReport a = SyncReport::begin(SyncMode::Pull, at("2025-03-01T08:00:03Z"));
  a.finished = at("2025-03-01T08:00:20Z");
  SyncReport b = SyncReport::begin(SyncMode::Pull, at("2025-03-01T08:00:04Z"));
  b.finished = at("2025-03-01T08:00:10Z");
  a.merge(b);
  EXPECT_EQ(a.mode, SyncMode::Pull);
  EXPECT_EQ(a.started, at("2025-03-01T08:00:03Z"));
  EXPECT_EQ(a.finished, at("2025-03-01T08:00:20Z"));
}

}  // namespace
}  // namespace tm_sync
