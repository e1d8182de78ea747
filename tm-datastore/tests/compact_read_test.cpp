// Events read with their data kept as compact text must be the events an
// ordinary read gives, byte for byte once written, whatever form the stored
// text has: the writer's own, or any other a reader accepts.
#include <fmt/format.h>

#include "store_fixture.hpp"
#include "tm_platform/log.hpp"

namespace tm_datastore {
namespace {

using namespace tm_datastore::testing;
using tm_platform::log::ScopedCapture;

using CompactRead = StoreTest;

// Stored data texts: the writer's form (kept as they are) and every other
// form (rewritten through the value).
const char* const kStoredTexts[] = {
    "{}",
    R"({"app":"editor","title":"main.cpp - project"})",
    R"({"a":1,"b":-5,"c":true,"d":false,"e":null})",
    R"({"n":1.0})",
    R"({"n":-0.0})",
    R"({"n":-0})",
    R"({"n":0.0})",
    R"({"n":1e2})",
    R"({"n":2.5E-3})",
    R"({"n":123456789012345678})",
    R"({"n":1234567890123456789})",
    R"({"n":18446744073709551615})",
    R"({"n":18446744073709551616})",
    R"({"n":-9223372036854775808})",
    R"({"n":-9223372036854775809})",
    R"({"t":"caf\u00e9 \ud83d\ude00 \u0001"})",
    R"({"t":"café 😀"})",
    R"({"t":"q\"uote\\ \/ \n"})",
    R"({"k\u0065y":1})",
    R"({"b":1,"a":2})",
    R"({"a":1,"a":2})",
    R"({"a":2,"a":1,"b":3})",
    R"( {"a" : 1 , "b":[ 1, 2 ]} )",
    R"({"nested":{"z":[1,2.5,{"c":null}],"a":{}},"list":[]})",
    R"({"":"empty name","~":"tilde","A":"upper"})",
    R"({"é":1,"e":2})",
    // Plain strings and literals only, the form read without the reader:
    // out of order, repeated, trailing blank, a raw DEL.
    R"({"b":"x","a":"y"})",
    R"({"a":"x","a":"x"})",
    R"({"a":"x","b":null} )",
    "{\"a\":\"\x7f\",\"b\":true,\"c\":false}",
};

// The rows are inserted with plain SQL because the store's own insert would write the data in its
// own form, and the other spellings would never reach the reader.
TEST_F(CompactRead, MatchesTheOrdinaryReadForEveryStoredForm) {
  add_bucket("b");
  std::string sql = "INSERT INTO events (bucketrow, starttime, endtime, data) VALUES ";
  std::int64_t t = 1'700'000'000'000'000'000;
  for (std::size_t i = 0; i < std::size(kStoredTexts); ++i) {
    if (i) sql += ", ";
    std::string text = kStoredTexts[i];
    std::string quoted;
    // A single quote inside an SQL string literal is written twice.
    for (char c : text) quoted += c == '\'' ? std::string("''") : std::string(1, c);
    // Row 1 is the bucket just added to an empty database. The events start 1000 ns apart and last
    // 500, so they never overlap and their order is that of kStoredTexts.
    sql += fmt::format("(1, {}, {}, '{}')", t + static_cast<std::int64_t>(i) * 1000, t + static_cast<std::int64_t>(i) * 1000 + 500,
                       quoted);
  }
  ASSERT_TRUE(conn->execute_batch(sql).has_value());
  // A window cutting the first and last events, so the clip shows too.
  auto start = tm_models::Instant::from_unix_nanos(t + 200);
  // The first event keeps t+200 to t+500 and the last one its first 300 ns. Both are shortened but
  // neither falls outside, so the window still returns one event for each text.
  auto end = tm_models::Instant::from_unix_nanos(t + static_cast<std::int64_t>(std::size(kStoredTexts) - 1) * 1000 + 300);
  auto full = ok(inst->get_events(*conn, "b", start, end, std::nullopt, EventReadMode::Clipped));
  std::vector<tm_models::CompactEvent> compact;
  for (auto& block : ok(inst->get_events_compact(*conn, "b", start, end)))
    for (auto& e : block) compact.push_back(std::move(e));
  // Shows that the ordinary read skipped none of the texts; without this, two reads that dropped
  // the same row would still agree.
  ASSERT_EQ(full.size(), std::size(kStoredTexts));
  ASSERT_EQ(compact.size(), full.size());
  for (std::size_t i = 0; i < full.size(); ++i) {
    std::string a, b;
    full[i].serialize_json(a);
    compact[i].serialize_json(b);
    EXPECT_EQ(b, a);
    // Expanding parses the kept text back into a value, so this checks the way back as well as the
    // written form.
    auto expanded = compact[i].expand();
    EXPECT_EQ(expanded.id, full[i].id);
    EXPECT_EQ(expanded.timestamp, full[i].timestamp);
    EXPECT_EQ(expanded.duration, full[i].duration);
    EXPECT_TRUE(tm_models::json_identical(expanded.data, full[i].data)) << b;
    // The writer's own form of the value, always.
    EXPECT_EQ(compact[i].data_text, tm_models::to_json_text(full[i].data));
  }
}

// The four bad rows are text that isn't JSON, an array, an object followed by more text, and a
// long string. The array and the string are valid JSON but not objects, and are skipped all the
// same.
TEST_F(CompactRead, UnreadableRowsAreSkippedWithTheSameWarnings) {
  add_bucket("b");
  ok(inst->insert_events(*conn, "b", {event("2024-01-01T10:00:00Z", 60, {{"k", "v"}})}));
  ASSERT_TRUE(conn->execute_batch("INSERT INTO events (bucketrow, starttime, endtime, data) VALUES "
                                  "(1, 1900000000000000000, 1900000000000000000, 'oops'), "
                                  "(1, 1900000000000000001, 1900000000000000001, '[1]'), "
                                  "(1, 1900000000000000002, 1900000000000000002, '{\"a\":1} x'), "
                                  "(1, 1900000000000000003, 1900000000000000003, '\"" +
                                  std::string(100, 'x') + "\"')")
                  .has_value());
  // Index 0 holds the ordinary read and index 1 the compact one. Each read has its own capture, so
  // their log lines can't mix.
  std::vector<std::string> lines[2];
  std::size_t counts[2] = {};
  {
    ScopedCapture cap;
    counts[0] = ok(inst->get_events(*conn, "b", std::nullopt, std::nullopt, std::nullopt, EventReadMode::Clipped)).size();
    for (const auto& l : cap.sink().lines()) lines[0].push_back(l.message);
  }
  {
    ScopedCapture cap;
    for (const auto& block : ok(inst->get_events_compact(*conn, "b", std::nullopt, std::nullopt)))
      counts[1] += block.size();
    for (const auto& l : cap.sink().lines()) lines[1].push_back(l.message);
  }
  EXPECT_EQ(counts[0], 1u);
  EXPECT_EQ(counts[1], 1u);
  // One line for each bad row and none for the good one.
  EXPECT_EQ(lines[0].size(), 4u);
  // Compares whole messages in order, so a change to the wording or row order in one read has to
  // be made in the other too.
  EXPECT_EQ(lines[1], lines[0]);
}

TEST_F(CompactRead, LongReadsComeInFullBlocksInOrder) {
  add_bucket("b");
  // Just over one block, which gives a full first block and a second one with the remaining 70
  // events.
  const std::size_t n = kCompactEventBlock + 70;
  // The recursion counts x from 0 to n - 1, giving n rows that start 10 ns apart and last 5. The
  // doubled braces are fmt's escapes, so the first row's data is {"i":0}.
  ASSERT_TRUE(conn->execute_batch(fmt::format("WITH RECURSIVE c(x) AS (SELECT 0 UNION ALL SELECT x + 1 FROM c WHERE x < {}) "
                                              "INSERT INTO events (bucketrow, starttime, endtime, data) "
                                              "SELECT 1, x * 10, x * 10 + 5, '{{\"i\":' || x || '}}' FROM c",
                                              n - 1))
                  .has_value());
  auto full = all("b", EventReadMode::Clipped);
  auto blocks = ok(inst->get_events_compact(*conn, "b", std::nullopt, std::nullopt));
  ASSERT_EQ(blocks.size(), 2u);
  EXPECT_EQ(blocks[0].size(), kCompactEventBlock);
  EXPECT_EQ(blocks[1].size(), 70u);
  ASSERT_EQ(full.size(), n);
  // Runs on across the blocks instead of starting again in each, so an event lost, repeated or out
  // of order where the blocks meet is caught.
  std::size_t k = 0;
  for (const auto& block : blocks) {
    for (const auto& e : block) {
      ASSERT_EQ(e.id, full[k].id) << k;
      ASSERT_EQ(e.data_text, tm_models::to_json_text(full[k].data)) << k;
      ++k;
    }
  }
}

// An unknown bucket is an error, while a known bucket with nothing in the window is a success that
// returns no blocks at all, not one empty block.
TEST_F(CompactRead, MissingBucketAndEmptyWindow) {
  EXPECT_EQ(inst->get_events_compact(*conn, "nope", std::nullopt, std::nullopt).error().kind,
            DatastoreError::Kind::NoSuchBucket);
  add_bucket("b");
  ok(inst->insert_events(*conn, "b", {event("2024-01-01T10:00:00Z", 60)}));
  EXPECT_TRUE(ok(inst->get_events_compact(*conn, "b", at("2025-01-01T00:00:00Z"), std::nullopt)).empty());
}

}  // namespace
}  // namespace tm_datastore
