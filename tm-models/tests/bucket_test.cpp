/*
 * Pins down how Bucket and BucketsExport read JSON and write it back, down to the exact error
 * texts with line and column. The cases feed raw text to deserialize and compare fields, written
 * forms or the error's to_string. The event list tests also capture standard output, because
 * dropped elements are reported there while the read itself succeeds.
 */
#include "tm_models/bucket.hpp"

#include <cstdio>

#include <gtest/gtest.h>

namespace tm_models {
namespace {

TEST(Bucket, MinimalBucketAndItsWrittenForms) {
  auto b = Bucket::deserialize(R"({"id":"b","type":"t","client":"c","hostname":"h"})");
  ASSERT_TRUE(b);
  EXPECT_EQ(b->id, "b");
  EXPECT_FALSE(b->created);
  EXPECT_FALSE(b->events);
  EXPECT_EQ(b->to_json(),
            R"({"id":"b","type":"t","client":"c","hostname":"h","created":null,"data":{},"metadata":{"start":null,"end":null},"events":null,"last_updated":null})");
  // The value form orders its members by name, unlike to_json above, which begins with id and
  // type.
  std::string value = to_json_text(b->serialize_value());
  EXPECT_EQ(value,
            R"({"client":"c","created":null,"data":{},"events":null,"hostname":"h","id":"b","last_updated":null,"metadata":{"end":null,"start":null},"type":"t"})");
}

TEST(Bucket, MetadataAndUnknownMembersAreIgnored) {
  auto b = Bucket::deserialize(
      R"({"id":"b1","type":"t","client":"c","hostname":"h","created":"2024-05-01T10:20:30Z","metadata":{"start":"2024-01-01T00:00:00Z"},"bid":5,"x":[1]})");
  ASSERT_TRUE(b);
  // The input gives a bid of 5 and a metadata start, yet both stay unset after reading, and the
  // written form has neither bid nor x.
  EXPECT_FALSE(b->bid);
  EXPECT_FALSE(b->metadata.start);
  EXPECT_EQ(b->to_json(),
            R"({"id":"b1","type":"t","client":"c","hostname":"h","created":"2024-05-01T10:20:30Z","data":{},"metadata":{"start":null,"end":null},"events":null,"last_updated":null})");
}

TEST(Bucket, ReaderMessages) {
  struct Case { const char* in; const char* out; };
  // The columns show where each error is noticed. A missing field is found at the closing brace,
  // column 36 in the first text, while a duplicate is found right after the repeated key, at
  // column 27, before its value is read.
  const Case cases[] = {
      {R"({"id":"b","type":"t","hostname":"h"})", "missing field `client` at line 1 column 36"},
      {R"({"id":"b","hostname":"h"})", "missing field `type` at line 1 column 25"},
      {R"({"id":"b","type":"t","type":"u","client":"c","hostname":"h"})", "duplicate field `type` at line 1 column 27"},
      {R"({"id":5,"type":"t","client":"c","hostname":"h"})", "invalid type: integer `5`, expected a string at line 1 column 7"},
      {R"({"type":"t","client":"c","hostname":"h","data":[]})", "invalid type: sequence, expected a map at line 1 column 47"},
      {R"({"type":"t","client":"c","hostname":"h","events":{}})", "invalid type: map, expected a sequence at line 1 column 49"},
      {R"([])", "invalid length 1, expected struct Bucket with 8 elements at line 1 column 2"},
      {R"(["b","t","c"])", "invalid length 3, expected struct Bucket with 8 elements at line 1 column 13"},
      {R"("b")", "invalid type: string \"b\", expected struct Bucket at line 1 column 3"},
  };
  for (const auto& c : cases) {
    auto b = Bucket::deserialize(c.in);
    ASSERT_FALSE(b) << c.in;
    EXPECT_EQ(b.error().to_string(), c.out) << c.in;
  }
}

TEST(Bucket, SequenceForm) {
  // The array form assigns by position: the second element lands in _type, the sixth in data and
  // the eighth in last_updated.
  auto b = Bucket::deserialize(R"(["b","t","c","h",null,{"k":1},null,"2024-05-01T10:20:30Z"])");
  ASSERT_TRUE(b) << b.error().to_string();
  EXPECT_EQ(b->_type, "t");
  EXPECT_EQ(to_json_text(b->data), R"({"k":1})");
  ASSERT_TRUE(b->last_updated);
}

// Captures what the lenient list prints on standard output.
class StdoutCapture {
 public:
  // Capturing starts with construction and ends in take(), so the object must exist before
  // deserialize runs and take() should be called once, ahead of the assertions.
  StdoutCapture() { testing::internal::CaptureStdout(); }
  std::string take() { return testing::internal::GetCapturedStdout(); }
};

TEST(Bucket, LenientEventListKeepsGoodEventsSilently) {
  StdoutCapture out;
  auto b = Bucket::deserialize(
      R"({"type":"t","client":"c","hostname":"h","events":[null,5,{"data":{}},{"timestamp":"2024-05-01T10:20:30Z","data":{}}]})");
  std::string printed = out.take();
  ASSERT_TRUE(b) << b.error().to_string();
  // Well-formed JSON that is not an event keeps its place in the list: null becomes NotPresent,
  // while 5 and the object without a timestamp become Unparsed.
  ASSERT_EQ(b->events->inner.size(), 4u);
  EXPECT_EQ(b->events->inner[0].kind, ParseAttempt::Kind::NotPresent);
  EXPECT_EQ(b->events->inner[1].kind, ParseAttempt::Kind::Unparsed);
  EXPECT_EQ(b->events->inner[2].kind, ParseAttempt::Kind::Unparsed);
  EXPECT_EQ(b->events->inner[3].kind, ParseAttempt::Kind::Parsed);
  EXPECT_EQ(printed, "");
  // The closing bracket in the expected text shows that just the parsed event is written, with a
  // null id and a duration of 0.0 filled in.
  EXPECT_NE(b->to_json().find(R"("events":[{"id":null,"timestamp":"2024-05-01T10:20:30Z","duration":0.0,"data":{}}])"),
            std::string::npos);
}

TEST(Bucket, LenientEventListDropsMalformedElementsWithALine) {
  StdoutCapture out;
  // The number 1e999 is too large for a double, so reading the element itself fails. It is dropped
  // with a printed line, and the event after it must still be read.
  const char* text = R"({"type":"t","client":"c","hostname":"h","events":[1e999,{"timestamp":"2024-05-01T10:20:30Z","data":{}}]})";
  auto b = Bucket::deserialize(text);
  std::string printed = out.take();
  ASSERT_TRUE(b) << b.error().to_string();
  EXPECT_EQ(b->events->parsed().size(), 1u);
  EXPECT_EQ(printed, "Failed to parse event because 'number out of range at line 1 column 55', the event will be discarded\n");
}

TEST(Bucket, LenientEventListTrailingComma) {
  StdoutCapture out;
  auto b = Bucket::deserialize(
      R"({"type":"t","client":"c","hostname":"h","events":[{"timestamp":"2024-05-01T10:20:30Z","data":{}},],"id":"x"})");
  std::string printed = out.take();
  ASSERT_TRUE(b) << b.error().to_string();
  EXPECT_EQ(b->id, "x");
  EXPECT_EQ(b->events->parsed().size(), 1u);
  EXPECT_NE(printed.find("Failed to parse event because 'trailing comma at line 1 column"), std::string::npos) << printed;
}

TEST(Bucket, EmptyAndMissingEventLists) {
  // An empty list and an absent one must stay distinct when written, as [] and null.
  auto empty = Bucket::deserialize(R"({"type":"t","client":"c","hostname":"h","events":[]})");
  EXPECT_NE(empty->to_json().find(R"("events":[])"), std::string::npos);
  auto none = Bucket::deserialize(R"({"type":"t","client":"c","hostname":"h"})");
  EXPECT_NE(none->to_json().find(R"("events":null)"), std::string::npos);
}

TEST(BucketsExport, Documents) {
  auto doc = BucketsExport::deserialize(
      R"({"x":1,"buckets":{"a":{"id":"a","type":"t","client":"c","hostname":"h"},"a":{"id":"z","type":"u","client":"c","hostname":"h"}}})");
  ASSERT_TRUE(doc) << doc.error().to_string();
  ASSERT_EQ(doc->buckets.size(), 1u);
  EXPECT_EQ(doc->buckets.at("a").id, "z");  // the later bucket wins; map key and id kept as given
  EXPECT_EQ(doc->buckets.at("a")._type, "u");

  EXPECT_EQ(BucketsExport::deserialize("{}").error().to_string(), "missing field `buckets` at line 1 column 2");
  // Column 23 is the end of the second key, so the repeat is refused before its value is read.
  EXPECT_EQ(BucketsExport::deserialize(R"({"buckets":{},"buckets":{}})").error().to_string(),
            "duplicate field `buckets` at line 1 column 23");
  EXPECT_EQ(BucketsExport::deserialize("[]").error().to_string(),
            "invalid length 0, expected struct BucketsExport with 1 element at line 1 column 2");
  EXPECT_EQ(BucketsExport::deserialize(R"({"buckets":[]})").error().to_string(),
            "invalid type: sequence, expected a map at line 1 column 11");
  EXPECT_EQ(BucketsExport::deserialize("true").error().to_string(),
            "invalid type: boolean `true`, expected struct BucketsExport at line 1 column 4");
  // The array form holds the bucket map as its single element. A bucket without an id reads as
  // having an empty one, and the map key is not copied into it.
  auto arr = BucketsExport::deserialize(R"([{"b":{"type":"t","client":"c","hostname":"h"}}])");
  ASSERT_TRUE(arr);
  EXPECT_EQ(arr->buckets.at("b").id, "");
}

}  // namespace
}  // namespace tm_models
