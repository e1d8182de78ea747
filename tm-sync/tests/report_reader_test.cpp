/*
 * Fixes what SyncReport::from_json accepts and the exact message and position it gives when it
 * refuses. Small helpers wrap a fragment in an otherwise valid report on a single line, so an
 * expected column can be computed from string lengths instead of being counted by hand. The first
 * two tests cover refusals; the others cover the freedom the reader allows, such as unknown
 * members, any member order and records written as arrays.
 */
#include <gtest/gtest.h>

#include "report_test_support.hpp"

namespace tm_sync {
namespace {

using test::at;

// The members every report needs, to be completed with more members and "}".
const std::string kHead =
    R"({"started":"2025-03-01T08:15:02Z","finished":"2025-03-01T08:15:03Z","mode":"pull","peers":[],"pushed":[])";

// `members` must start with a comma, or be empty, because kHead stops right after a complete
// member.
std::string with(const std::string& members) { return kHead + members + "}"; }
const std::string kPushedHead =
    R"({"started":"2025-03-01T08:15:02Z","finished":"2025-03-01T08:15:03Z","mode":"push","peers":[],"pushed":[)";
// kPushedHead stops inside the open "pushed" list, so `bucket` is the list's content and the
// closing bracket and brace are added here.
std::string pushed(const std::string& bucket) { return kPushedHead + bucket + "]}"; }
// The column of the last byte of `part`, the start of the pushed bucket's text.
std::string in_bucket(const std::string& part) { return std::to_string(kPushedHead.size() + part.size()); }
// The outcome is put last in the peer, so exactly three bytes, "}]}", follow it. OutcomeRefusals
// relies on that number.
std::string outcome(const std::string& o) {
  return R"({"started":"2025-03-01T08:15:02Z","finished":"2025-03-01T08:15:03Z","mode":"pull","pushed":[],"peers":[{"device_id":"d","hostname":"h","path":"/p.db","buckets":[],"outcome":)" +
         o + "}]}";
}
// Columns count from 1, so on a single line the length of a text is the column of its last byte.
std::string col(const std::string& text) { return std::to_string(text.size()); }

// "(read)" stands for success, which lets one string comparison cover accepted and refused texts
// alike.
std::string error_of(const std::string& text) {
  auto r = SyncReport::from_json(text);
  return r ? std::string("(read)") : r.error().to_string();
}

TEST(ReportReader, RefusalsNameTheFaultAndWhereReadingStopped) {
  const std::string missing = R"({"started":"2025-03-01T08:15:02Z","finished":"2025-03-01T08:15:03Z","peers":[],"pushed":[]})";
  const std::string no_pushed = R"({"started":"2025-03-01T08:15:02Z","finished":"2025-03-01T08:15:03Z","mode":"push","peers":[]})";
  // Stops at the closing quote of the second key, so its length is the expected column.
  const std::string dup = R"({"started":"2025-03-01T08:15:02Z","started")";  // refused before its value
  // The report object is itself a level: 126 brackets make 127 levels and are read, 127 make 128
  // and are refused at the last opening bracket. The 5 in the expected column is the length of
  // `,"x":`.
  const std::string deep_ok = with(",\"x\":" + std::string(126, '[') + std::string(126, ']'));
  const std::string deep_bad = with(",\"x\":" + std::string(127, '[') + std::string(127, ']'));
  // A bad value is placed at its last byte: in {"mode":"Both"} the closing quote is column 14.
  // 9223372036854775808 is one above the i64 range but still fits 64 unsigned bits, so it is
  // reported as an integer; one below the range fits no integer type and is reported as floating
  // point. A bucket object may omit its resume point, a bucket array may not. The value of an
  // unknown key is skipped but still has to be well formed, hence the trailing comma case.
  struct Case {
    std::string name, text, error;
  } cases[] = {
      {"missing field", missing, "missing field `mode` at line 1 column " + col(missing)},
      {"missing pushed", no_pushed, "missing field `pushed` at line 1 column " + col(no_pushed)},
      {"unknown mode", R"({"mode":"Both"})",
       "unknown variant `Both`, expected one of `push`, `pull`, `both` at line 1 column 14"},
      {"null mode", R"({"mode":null})", "invalid type: null, expected variant identifier at line 1 column 12"},
      {"mode object naming no mode", R"({"mode":{"all":null}})",
       "unknown variant `all`, expected one of `push`, `pull`, `both` at line 1 column 14"},
      {"float count", pushed(R"({"bucket_id":"b","events_new":3.0})"),
       "invalid type: floating point `3.0`, expected i64 at line 1 column " + in_bucket(R"({"bucket_id":"b","events_new":3.0)")},
      {"exponent count", pushed(R"({"bucket_id":"b","events_new":1e2})"),
       "invalid type: floating point `100.0`, expected i64 at line 1 column " + in_bucket(R"({"bucket_id":"b","events_new":1e2)")},
      {"count beyond i64", pushed(R"({"bucket_id":"b","events_new":9223372036854775808})"),
       "invalid value: integer `9223372036854775808`, expected i64 at line 1 column " +
           in_bucket(R"({"bucket_id":"b","events_new":9223372036854775808)")},
      {"count below i64", pushed(R"({"bucket_id":"b","events_new":-9223372036854775809})"),
       "invalid type: floating point `-9.223372036854776e18`, expected i64 at line 1 column " +
           in_bucket(R"({"bucket_id":"b","events_new":-9223372036854775809)")},
      {"duplicate field", dup + R"(:"2025-03-01T08:15:02Z"})", "duplicate field `started` at line 1 column " + col(dup)},
      {"null for a list", R"({"peers":null})", "invalid type: null, expected a sequence at line 1 column 13"},
      {"null warnings", with(R"(,"warnings":null)"),
       "invalid type: null, expected a sequence at line 1 column " + std::to_string(kHead.size() + 16)},
      {"trailing characters", with("") + " x", "trailing characters at line 1 column " + std::to_string(kHead.size() + 3)},
      {"trailing comment", with("") + "\n// done", "trailing characters at line 2 column 1"},
      {"128 levels", deep_bad, "recursion limit exceeded at line 1 column " + std::to_string(kHead.size() + 5 + 127)},
      {"bad date", R"({"started":"2025-13-01T08:15:02Z"})", "input is out of range at line 1 column 33"},
      {"date not a string", R"({"started":5})",
       "invalid type: integer `5`, expected an RFC 3339 formatted date and time string at line 1 column 12"},
      {"record not an object", R"("report")", "invalid type: string \"report\", expected struct SyncReport at line 1 column 8"},
      {"peer not a record", R"({"peers":[true]})", "invalid type: boolean `true`, expected struct PeerReport at line 1 column 14"},
      {"path not a string", R"({"peers":[{"path":1}]})", "invalid type: integer `1`, expected path string at line 1 column 19"},
      {"empty text", "", "EOF while parsing a value at line 1 column 0"},
      {"short report array", R"(["2025-03-01T08:15:02Z","2025-03-01T08:15:03Z","push",[]])",
       "invalid length 4, expected struct SyncReport with 6 elements at line 1 column 57"},
      {"bucket array without resume point", pushed(R"(["b",1])"),
       "invalid length 2, expected struct BucketReport with 3 elements at line 1 column " + in_bucket(R"(["b",1])")},
      {"unknown key with malformed value", with(R"(,"x":[1,])"),
       "trailing comma at line 1 column " + std::to_string(kHead.size() + 9)},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(c.text), c.error) << c.name;
  EXPECT_EQ(error_of(deep_ok), "(read)");
}

TEST(ReportReader, OutcomeRefusals) {
  // The outcome is read whole before its variant's field is looked for, so
  // those refusals are placed after its closing brace.
  const std::size_t at_outcome = outcome("").size() - 3;  // where the outcome starts
  auto after = [&](const std::string& o) { return " at line 1 column " + std::to_string(at_outcome + o.size()); };
  // Faults in `kind` itself are found while reading and placed right there: a repeated key at its
  // closing quote, a wrong value at its end. A null `error` is judged later and so placed after
  // the brace. In the array form the first element is taken as the kind and not counted, so
  // ["skipped"] has length 0 and ["failed","x","y"] length 2.
  struct Case {
    std::string outcome, error;
  } cases[] = {
      {R"({"kind":"skipped"})", "missing field `reason`" + after(R"({"kind":"skipped"})")},
      {R"({"kind":"failed","reason":"x"})", "missing field `error`" + after(R"({"kind":"failed","reason":"x"})")},
      {R"({"reason":"x"})", "missing field `kind`" + after(R"({"reason":"x"})")},
      {R"({"kind":"skipped","kind":"skipped"})", "duplicate field `kind`" + after(R"({"kind":"skipped","kind")")},
      {R"({"kind":"Skipped","reason":"x"})",
       "unknown variant `Skipped`, expected one of `imported`, `skipped`, `failed`" + after(R"({"kind":"Skipped")")},
      {R"({"kind":1})", "invalid type: integer `1`, expected variant identifier" + after(R"({"kind":1)")},
      {R"({"kind":"failed","error":null})", "invalid type: null, expected a string" + after(R"({"kind":"failed","error":null})")},
      {R"("imported")", "invalid type: string \"imported\", expected internally tagged enum PeerOutcome" + after(R"("imported")")},
      {R"([])", "missing field `kind`" + after("[]")},
      {R"(["skipped"])", "invalid length 0, expected struct variant PeerOutcome::Skipped with 1 element" + after(R"(["skipped"])")},
      {R"(["imported","x"])", "invalid length 1, expected 0 elements in sequence" + after(R"(["imported","x"])")},
      {R"(["failed","x","y"])", "invalid length 2, expected 1 element in sequence" + after(R"(["failed","x","y"])")},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(outcome(c.outcome)), c.error) << c.outcome;

  // The report, peers, a peer and its outcome are four levels: 124 more are
  // refused, 123 read.
  const std::string deep = R"({"kind":"imported","x":)";
  // 4 + 123 = 127 levels, the same limit that the unknown member of the report met above.
  EXPECT_EQ(error_of(outcome(deep + std::string(123, '[') + std::string(123, ']') + "}")), "(read)");
  // 4 + 124 = 128 levels; the column is that of the 124th opening bracket.
  EXPECT_EQ(error_of(outcome(deep + std::string(124, '[') + std::string(124, ']') + "}")),
            "recursion limit exceeded at line 1 column " + std::to_string(at_outcome + deep.size() + 124));
}

TEST(ReportReader, LenientWhereTheToolDoesNotRely) {
  // Members in any order, keys compared after their escapes are resolved
  // and by case ("Started" is unknown), unknown keys (of any depth) skipped,
  // no warnings, no resume point, any offset, blank lines after the document.
  const std::string text = "\n {\"pushed\":[{\"resumed_at\":null,\"events_new\":-3,\"bucket_id\":\"b\"},"
                           "{\"bucket_id\":\"c\",\"events_new\":4,\"x\":{\"y\":[[{}]]}}],"
                           "\"Started\":1,\"\\u006dode\":{\"both\":null},\"peers\":[],"
                           "\"finished\":\"2025-03-01T10:15:03+02:00\",\"started\":\"2025-03-01T08:15:02Z\"}\n\n  \t\r\n";
  auto r = SyncReport::from_json(text);
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->mode, SyncMode::Both);
  // 10:15:03 at +02:00 is the same instant as 08:15:03Z.
  EXPECT_EQ(r->finished, at("2025-03-01T08:15:03Z"));
  EXPECT_TRUE(r->warnings.empty());
  ASSERT_EQ(r->pushed.size(), 2u);
  // Negative counts are read as they stand. A null resume point and an absent one, as in the next
  // bucket, both give nullopt.
  EXPECT_EQ(r->pushed[0], (BucketReport{"b", -3, std::nullopt}));
  EXPECT_EQ(r->pushed[1], (BucketReport{"c", 4, std::nullopt}));
}

TEST(ReportReader, OutcomeKindAnywhereAndOtherMembersIgnored) {
  // With `reason` ahead of `kind` the reader has to keep members until it knows the variant. A
  // field belonging to another variant is dropped, as `error` is for a skipped peer. An empty
  // error text is still a present one.
  struct Case {
    std::string outcome;
    PeerOutcome want;
  } cases[] = {
      {R"({"reason":"old","kind":"skipped"})", PeerOutcome::skipped("old")},
      {R"({"kind":"imported","reason":"x","n":[1,{"a":2}]})", PeerOutcome::imported()},
      {R"({"kind":"skipped","error":"e","reason":"r"})", PeerOutcome::skipped("r")},
      {R"({"error":"", "kind":"failed"})", PeerOutcome::failed("")},
      {R"(["failed","gone"])", PeerOutcome::failed("gone")},
      {R"(["imported"])", PeerOutcome::imported()},
  };
  for (const auto& c : cases) {
    auto r = SyncReport::from_json(outcome(c.outcome));
    ASSERT_TRUE(r) << c.outcome << ": " << r.error().to_string();
    ASSERT_EQ(r->peers.size(), 1u);
    EXPECT_EQ(r->peers[0].outcome, c.want) << c.outcome;
  }
}

TEST(ReportReader, RecordsAsArraysOfTheirValues) {
  // Values go by position: a peer is device id, host name, path, outcome, buckets. The report has
  // five values here; the sixth, the warnings, may be left out and is then empty, while the
  // refusal above shows that four are too few.
  const std::string text =
      R"(["2025-03-01T08:15:02Z","2025-03-01T08:15:03Z","pull",)"
      R"([["dev","host","",["imported"],[["b",5,"2025-03-01T08:00:00Z"]]]],[["p",1,null]]])";
  auto r = SyncReport::from_json(text);
  ASSERT_TRUE(r) << r.error().to_string();
  SyncReport want = SyncReport::begin(SyncMode::Pull, at("2025-03-01T08:15:02Z"));
  // Needed because begin gives both times the same value.
  want.finished = at("2025-03-01T08:15:03Z");
  want.peers.push_back({"dev", "host", "", PeerOutcome::imported(), {{"b", 5, at("2025-03-01T08:00:00Z")}}});
  want.pushed.push_back({"p", 1, std::nullopt});
  EXPECT_EQ(*r, want);

  // A seventh value is one too many.
  const std::string seven = R"(["2025-03-01T08:15:02Z","2025-03-01T08:15:03Z","pull",[],[],[],1])";
  // The fault is placed at the extra value itself, the last byte before the closing bracket.
  EXPECT_EQ(error_of(seven), "trailing characters at line 1 column " + std::to_string(seven.size() - 1));
}

}  // namespace
}  // namespace tm_sync
