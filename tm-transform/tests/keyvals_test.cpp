/*
 * Exercises the transforms that work on a list of events: keeping or dropping by a data value or a
 * pattern, sorting, and folding events that share a key. Filters and sorts are checked through the
 * ids they leave, in order, while the folding tests compare whole lists through show. The two
 * folding functions differ in scope: chunk_events_by_key joins runs within the list, and
 * merge_events_by_keys gathers a group from anywhere in it.
 */
#include "tm_transform/keyvals.hpp"

#include <gtest/gtest.h>

#include "event_fixture.hpp"
#include "tm_platform/log.hpp"
#include "tm_transform/merge_by_keys.hpp"
#include "tm_transform/sort.hpp"

namespace tm_transform {
namespace {

using namespace tm_transform::testing;
using tm_models::Event;
using tm_models::Json;

// Reduces a list to its ids so that one comparison covers both which events remain and their
// order. An event without an id shows as -1.
std::vector<std::int64_t> ids(const std::vector<Event>& es) {
  std::vector<std::int64_t> out;
  for (const auto& e : es) out.push_back(e.id.value_or(-1));
  return out;
}

// The events differ in what app holds: two strings that differ in case only, the integer 1, the
// float 1.0, null and an array. Id 3 has no app at all, so filtering drops it and excluding keeps
// it.
std::vector<Event> sample() {
  return {
      ev("2024-01-01T10:00:00Z", kSec, R"({"app":"a"})", 1),
      ev("2024-01-01T10:00:01Z", kSec, R"({"app":"b"})", 2),
      ev("2024-01-01T10:00:02Z", kSec, R"({"title":"a"})", 3),
      ev("2024-01-01T10:00:03Z", kSec, R"({"app":1})", 4),
      ev("2024-01-01T10:00:04Z", kSec, R"({"app":1.0})", 5),
      ev("2024-01-01T10:00:05Z", kSec, R"({"app":null})", 6),
      ev("2024-01-01T10:00:06Z", kSec, R"({"app":"A"})", 7),
      ev("2024-01-01T10:00:07Z", kSec, R"({"app":["a"]})", 8),
  };
}

// The two expected lists of a row split ids 1 to 8 between them, since excluding keeps exactly
// what filtering drops. Values match by JSON kind: [1] picks id 4 but not id 5, and [null] picks
// the stored null of id 6 but not the missing key of id 3.
TEST(KeyFilters, Table) {
  struct Case {
    const char* values;  // JSON array of values
    std::vector<std::int64_t> kept;
    std::vector<std::int64_t> excluded_kept;
  };
  const Case cases[] = {
      {R"(["a","b"])", {1, 2}, {3, 4, 5, 6, 7, 8}},
      {R"([1])", {4}, {1, 2, 3, 5, 6, 7, 8}},
      {R"([1.0])", {5}, {1, 2, 3, 4, 6, 7, 8}},
      {R"([null])", {6}, {1, 2, 3, 4, 5, 7, 8}},
      {R"([["a"]])", {8}, {1, 2, 3, 4, 5, 6, 7}},
      {R"([])", {}, {1, 2, 3, 4, 5, 6, 7, 8}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.values);
    // Elements stay Json values of their own kind, so [["a"]] yields one value that is itself an
    // array and matches id 8, not the string in id 1.
    auto arr = data(c.values).get<std::vector<Json>>();
    EXPECT_EQ(ids(filter_keyvals(sample(), "app", arr)), c.kept);
    EXPECT_EQ(ids(exclude_keyvals(sample(), "app", arr)), c.excluded_kept);
  }
  // Keys are exact bytes.
  EXPECT_TRUE(filter_keyvals(sample(), "App", {Json("a")}).empty());
}

// The pattern may match anywhere in the string, so "ab" finds both "xaby" and "zab". Values that
// are not strings are not turned into text: "1" does not find the number 12, and "ab" does not
// look inside ["ab"].
TEST(KeyFilters, Regex) {
  std::vector<Event> in = {
      ev("2024-01-01T10:00:00Z", kSec, R"({"t":"xaby"})", 1), ev("2024-01-01T10:00:01Z", kSec, R"({"t":"AB"})", 2),
      ev("2024-01-01T10:00:02Z", kSec, R"({"t":12})", 3),    ev("2024-01-01T10:00:03Z", kSec, R"({"u":"ab"})", 4),
      ev("2024-01-01T10:00:04Z", kSec, R"({"t":["ab"]})", 5), ev("2024-01-01T10:00:05Z", kSec, R"({"t":"zab"})", 6),
  };
  struct Case { const char* pattern; std::vector<std::int64_t> kept; };
  const Case cases[] = {{"ab", {1, 6}}, {"^ab", {}}, {"(?i)^ab", {2}}, {"1", {}}, {"(?<=z)ab", {6}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pattern);
    auto re = Regex::compile(c.pattern);
    ASSERT_TRUE(re);
    // The first star opens the compile result and the second follows the pointer it holds, which
    // is why the assertion above has to pass first.
    EXPECT_EQ(ids(filter_keyvals_regex(in, "t", **re)), c.kept);
  }
}

// A search that gives up with an error counts as no match for that event alone. Ids 1 and 3 are
// dropped with one warning apiece, and id 2 between them is still searched and kept.
TEST(KeyFilters, FailedSearchWarnsPerEventAndDrops) {
  auto re = Regex::compile("^(a+)+$");
  ASSERT_TRUE(re);
  // The closing b rules out a match, and the nested repeats leave a huge number of ways to divide
  // the 40 letters before that is known.
  const std::string bad = std::string(40, 'a') + "b";
  std::vector<Event> in = {
      ev("2024-01-01T10:00:00Z", kSec, R"({"t":")" + bad + R"("})", 1),
      ev("2024-01-01T10:00:01Z", kSec, R"({"t":"aaa"})", 2),
      ev("2024-01-01T10:00:02Z", kSec, R"({"t":")" + bad + R"("})", 3),
  };
  tm_platform::log::ScopedCapture cap(tm_platform::log::Level::Warn);
  EXPECT_EQ(ids(filter_keyvals_regex(in, "t", **re)), std::vector<std::int64_t>{2});
  EXPECT_EQ(cap.sink().count("Failed to run regex: ", "tm_transform::filter_keyvals"), 2u);
}

// Durations sort from long to short and timestamps from early to late. Ties keep their input
// order: ids 1 and 3 both last 5 s and start at 10:00:05, and 1 stays ahead of 3 in both results.
TEST(Sorting, StableByDurationAndTimestamp) {
  std::vector<Event> in = {
      ev("2024-01-01T10:00:05Z", 5 * kSec, "{}", 1),
      ev("2024-01-01T10:00:00Z", 10 * kSec, "{}", 2),
      ev("2024-01-01T10:00:05Z", 5 * kSec, "{}", 3),
      ev("2024-01-01T09:00:00Z", 1 * kSec, "{}", 4),
      ev("2024-01-01T10:00:05Z", 20 * kSec, "{}", 5),
  };
  EXPECT_EQ(ids(sort_by_duration(in)), (std::vector<std::int64_t>{5, 2, 1, 3, 4}));
  EXPECT_EQ(ids(sort_by_timestamp(in)), (std::vector<std::int64_t>{4, 2, 1, 3, 5}));
}

// A run of equal values becomes its first event with the durations added up. Gaps are not counted:
// 10 s at 10:00 and 5 s at 12:00 give 15 s from 10:00, with the first event's id and data.
TEST(ChunkByKey, Table) {
  struct Case {
    const char* name;
    std::vector<Event> in;
    std::vector<Event> out;
  };
  // An event without the key disappears and its time is not added, yet the events around it still
  // form one run: 10 s and 5 s make 15 s, leaving out the 5 s between them. A different value does
  // end the run, and 1 and 1.0 are different values here.
  const Case cases[] = {
      {"alternating kept",
       {ev("2024-01-01T10:00:00Z", 10 * kSec, R"({"app":"x"})", 1), ev("2024-01-01T10:00:10Z", 5 * kSec, R"({"app":"y"})", 2),
        ev("2024-01-01T10:00:15Z", 3 * kSec, R"({"app":"x"})", 3)},
       {ev("2024-01-01T10:00:00Z", 10 * kSec, R"({"app":"x"})", 1), ev("2024-01-01T10:00:10Z", 5 * kSec, R"({"app":"y"})", 2),
        ev("2024-01-01T10:00:15Z", 3 * kSec, R"({"app":"x"})", 3)}},
      {"run folded",
       {ev("2024-01-01T10:00:00Z", 10 * kSec, R"({"app":"x","t":1})", 1),
        ev("2024-01-01T12:00:00Z", 5 * kSec, R"({"app":"x","t":2})", 2)},
       {ev("2024-01-01T10:00:00Z", 15 * kSec, R"({"app":"x","t":1})", 1)}},
      {"event without key does not break a run",
       {ev("2024-01-01T10:00:00Z", 10 * kSec, R"({"app":"x"})", 1), ev("2024-01-01T10:00:10Z", 5 * kSec, R"({"b":"y"})", 2),
        ev("2024-01-01T10:00:15Z", 5 * kSec, R"({"app":"x"})", 3)},
       {ev("2024-01-01T10:00:00Z", 15 * kSec, R"({"app":"x"})", 1)}},
      {"kinds differ",
       {ev("2024-01-01T10:00:00Z", 10 * kSec, R"({"app":1})", 1), ev("2024-01-01T10:00:10Z", 5 * kSec, R"({"app":1.0})", 2)},
       {ev("2024-01-01T10:00:00Z", 10 * kSec, R"({"app":1})", 1), ev("2024-01-01T10:00:10Z", 5 * kSec, R"({"app":1.0})", 2)}},
      {"empty", {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(show(chunk_events_by_key(c.in, "app")), show(c.out));
  }
}

// Events of one group need not be neighbours: the two x events of 10 s and 3 s give 13 s although
// y lies between them. The group takes its timestamp and data from its first event and is expected
// without an id. Lacking any one of the keys drops an event, and an empty key list gives an empty
// result.
TEST(MergeByKeys, Table) {
  struct Case {
    const char* name;
    std::vector<std::string> keys;
    std::vector<Event> in;
    std::vector<Event> out;
  };
  // Groups are told apart by the joined text of their values. With a dot in between, 1 and 2.5
  // read 1.2.5, and so do 1.2 and 5, so those two events fall together. The integer 1 and the
  // string "1" stay apart, and a stored null counts as a value.
  const Case cases[] = {
      {"no keys", {}, {ev("2024-01-01T10:00:00Z", kSec, R"({"app":"x"})", 1)}, {}},
      {"one key",
       {"app"},
       {ev("2024-01-01T10:00:00Z", 10 * kSec, R"({"app":"x","t":"1"})", 1),
        ev("2024-01-01T10:00:10Z", 5 * kSec, R"({"app":"y"})", 2), ev("2024-01-01T10:00:15Z", 3 * kSec, R"({"t":"q"})", 4),
        ev("2024-01-01T10:00:20Z", 3 * kSec, R"({"app":"x","t":"2"})", 3)},
       {ev("2024-01-01T10:00:00Z", 13 * kSec, R"({"app":"x","t":"1"})"), ev("2024-01-01T10:00:10Z", 5 * kSec, R"({"app":"y"})")}},
      {"two keys, one missing drops the event",
       {"app", "title"},
       {ev("2024-01-01T10:00:00Z", kSec, R"({"app":"x","title":"y"})", 1),
        ev("2024-01-01T10:00:01Z", kSec, R"({"app":"x"})", 2),
        ev("2024-01-01T10:00:02Z", 2 * kSec, R"({"app":"x","title":"y","z":0})", 3),
        ev("2024-01-01T10:00:04Z", kSec, R"({"app":"x","title":"z"})", 4)},
       {ev("2024-01-01T10:00:00Z", 3 * kSec, R"({"app":"x","title":"y"})"),
        ev("2024-01-01T10:00:04Z", kSec, R"({"app":"x","title":"z"})")}},
      {"joined texts that coincide share a group",
       {"a", "b"},
       {ev("2024-01-01T10:00:00Z", kSec, R"({"a":1,"b":2.5})", 1), ev("2024-01-01T10:00:01Z", kSec, R"({"a":1.2,"b":5})", 2)},
       {ev("2024-01-01T10:00:00Z", 2 * kSec, R"({"a":1,"b":2.5})")}},
      {"integer and string differ",
       {"a"},
       {ev("2024-01-01T10:00:00Z", kSec, R"({"a":1})", 1), ev("2024-01-01T10:00:01Z", kSec, R"({"a":"1"})", 2)},
       {ev("2024-01-01T10:00:00Z", kSec, R"({"a":1})"), ev("2024-01-01T10:00:01Z", kSec, R"({"a":"1"})")}},
      {"null is a value",
       {"a"},
       {ev("2024-01-01T10:00:00Z", kSec, R"({"a":null})", 1), ev("2024-01-01T10:00:01Z", kSec, R"({"a":null})", 2)},
       {ev("2024-01-01T10:00:00Z", 2 * kSec, R"({"a":null})")}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(show(merge_events_by_keys(c.in, c.keys)), show(c.out));
  }
}

// Both folding functions add durations with a ceiling. Three events of the greatest span still
// give that span, where a plain signed addition would overflow.
TEST(MergeByKeys, SumsSaturateInsteadOfOverflowing) {
  Event big = ev("2024-01-01T10:00:00Z", 0, R"({"a":1})", 1);
  big.duration = tm_models::Span::max();
  std::vector<Event> in = {big, big, big};
  auto merged = merge_events_by_keys(in, {"a"});
  // Has to hold before merged[0] is read.
  ASSERT_EQ(merged.size(), 1u);
  EXPECT_EQ(merged[0].duration, tm_models::Span::max());
  auto chunked = chunk_events_by_key(in, "a");
  ASSERT_EQ(chunked.size(), 1u);
  EXPECT_EQ(chunked[0].duration, tm_models::Span::max());
}

}  // namespace
}  // namespace tm_transform
