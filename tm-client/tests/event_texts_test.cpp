// The event list read as text must take and refuse exactly what the full
// reader does, with the same events and the same errors.
#include "tm_client/event_texts.hpp"

#include <gtest/gtest.h>

#include "codecs.hpp"
#include "tm_models/json.hpp"

namespace tm_client {
namespace {

// Runs each body through both readers and compares the outcomes, so read_events() is the measure
// and no expected values are listed. A new special case only needs a new body here.
TEST(EventTexts, ReadsWhatTheFullReaderReadsAndRefusesTheSame) {
  // 130 arrays nested in one another, used in the last body as the data's content, where both
  // readers have to agree on the depth they allow.
  const std::string deep = std::string(130, '[') + std::string(130, ']');
  const std::string bodies[] = {
      "[]",
      " [ ] ",
      R"([{"id":1,"timestamp":"2024-05-01T10:20:30Z","duration":1.5,"data":{"app":"a","title":"t"}}])",
      R"([{"id":1,"timestamp":"2024-05-01T10:20:30Z","duration":1.5,"data":{"b":1,"a":[1,{"x":null}]}},)"
      R"({"timestamp":"2024-05-01T12:20:30+02:00","data":{}}])",
      // Whitespace, an unknown field, null id, fields in another order.
      R"([ { "data" : { "k" : "v" } , "extra":[1,2], "id":null, "timestamp":"2024-05-01T10:20:30.5Z" } ])",
      // Forms the scan leaves to the full reader: escaped keys, sequences.
      R"([{"\u0069d":4,"timestamp":"2024-05-01T10:20:30Z","data":{}}])",
      R"([[5,"2024-05-01T10:20:30Z",2.0,{"k":1}]])",
      R"([{"timestamp":"2024-05-01T10:20:30Z","data":{"a":1.0,"a":-0.0}}])",
      // Refused.
      R"([{"timestamp":"2024-05-01T10:20:30Z"}])",
      R"([{"id":1.0,"timestamp":"2024-05-01T10:20:30Z","data":{}}])",
      R"([{"id":1,"id":2,"timestamp":"2024-05-01T10:20:30Z","data":{}}])",
      R"([{"timestamp":"2024-05-01T10:20:30Z","duration":1e10,"data":{}}])",
      R"([{"timestamp":"2024-05-01T10:20:30Z","data":[]}])",
      R"([{"timestamp":"2024-05-01T10:20:30Z","data":{"k":"\ud800"}}])",
      R"([{"timestamp":"yesterday","data":{}}])",
      R"([{"timestamp":"2024-05-01T10:20:30Z","data":{}}] [])",
      R"([{"timestamp":"2024-05-01T10:20:30Z","data":{}})",
      R"({"timestamp":"2024-05-01T10:20:30Z","data":{}})",
      R"([{"timestamp":"2024-05-01T10:20:30Z","data":{"a":)" + deep + "}}]",
  };
  for (const auto& body : bodies) {
    auto full = read_events(body);
    auto texts = read_event_texts(body);
    // Both must succeed or both fail. This is an ASSERT because the lines below use the error or
    // the value according to full alone.
    ASSERT_EQ(full.has_value(), texts.has_value()) << body;
    if (!full) {
      // The whole error text has to match, so a caller can't tell from a message which of the two
      // readers ran.
      EXPECT_EQ(texts.error().to_string(), full.error().to_string()) << body;
      continue;
    }
    ASSERT_EQ(texts->events.size(), full->size()) << body;
    for (std::size_t i = 0; i < full->size(); ++i) {
      const auto& want = (*full)[i];
      const auto& got = texts->events[i];
      EXPECT_EQ(got.id, want.id) << body;
      EXPECT_EQ(got.timestamp, want.timestamp) << body;
      EXPECT_EQ(got.duration, want.duration) << body;
      // got.data is JSON text and want.data a parsed value, so the text is parsed first. Comparing
      // strings would fail on whitespace and key order, which the text keeps from the reply.
      auto data = tm_models::parse_json(got.data);
      ASSERT_TRUE(data) << body;
      EXPECT_TRUE(tm_models::json_identical(*data, want.data)) << body << " -> " << got.data;
    }
  }
}

// The space before the colon and "b" ahead of "a" must both survive. Parsing and writing the data
// again would sort the keys, and this check would fail.
TEST(EventTexts, TheDataIsTheReplysOwnText) {
  auto texts = read_event_texts(R"([{"id":7,"timestamp":"2024-05-01T10:20:30Z","duration":0.0,"data":{"b" : 2,"a":1}}])");
  ASSERT_TRUE(texts);
  ASSERT_EQ(texts->events.size(), 1u);
  EXPECT_EQ(texts->events[0].data, R"({"b" : 2,"a":1})");
}

}  // namespace
}  // namespace tm_client
