/*
 * Pins the JSON that the client writes and reads. The writers are compared with exact texts, so
 * key order, number form and nulls all count. The readers get complete replies, then replies with
 * a missing, doubled or mistyped field, with trailing text or cut short, and must refuse the
 * faulty ones with an error instead of a partial result. Most times are built by at(), so that a
 * reply with another offset can be compared with the same instant.
 */
#include "codecs.hpp"

#include <gtest/gtest.h>

namespace tm_client {
namespace {

using tm_models::Event;
using tm_models::Instant;
using tm_models::Json;
using tm_models::Span;

// 2024-05-01T10:20:30 UTC plus ns nanoseconds. The result of from_civil() is dereferenced
// unchecked, which the fixed, valid date allows.
Instant at(std::uint32_t ns) { return *Instant::from_civil(2024, 5, 1, 10, 20, 30, ns); }

// The data keys come out sorted although "b" is put in before "a". A timestamp gets no fraction,
// three digits or six, as its value needs, and a whole duration keeps its ".0". One nanosecond is
// written as 1e-9 seconds, so the exponent form is part of what the server is sent.
TEST(ClientCodecs, EventsAreWrittenInTheServersForm) {
  Event e;
  e.timestamp = at(0);
  e.data = Json::object();
  e.data["b"] = 1;
  e.data["a"] = "x";
  EXPECT_EQ(write_event(e), R"({"id":null,"timestamp":"2024-05-01T10:20:30Z","duration":0.0,"data":{"a":"x","b":1}})");
  e.id = -5;
  e.timestamp = at(123'000'000);
  e.duration = Span::from_nanos(1'500'000'000);
  EXPECT_EQ(write_event(e), R"({"id":-5,"timestamp":"2024-05-01T10:20:30.123Z","duration":1.5,"data":{"a":"x","b":1}})");
  e.timestamp = at(123'456'000);
  e.duration = Span::from_nanos(1);
  EXPECT_EQ(write_event(e),
            R"({"id":-5,"timestamp":"2024-05-01T10:20:30.123456Z","duration":1e-9,"data":{"a":"x","b":1}})");
  EXPECT_EQ(write_event_list({}), "[]");
  Event f;
  f.timestamp = at(0);
  EXPECT_EQ(write_event_list({f, f}),
            R"([{"id":null,"timestamp":"2024-05-01T10:20:30Z","duration":0.0,"data":{}},)"
            R"({"id":null,"timestamp":"2024-05-01T10:20:30Z","duration":0.0,"data":{}}])");
}

// bid is set to 7 and must not show up in the text. Members left unset are still written, as null
// or as an empty object, so the key set doesn't depend on the content.
TEST(ClientCodecs, BucketsAreWrittenWithAllNineKeys) {
  tm_models::Bucket b;
  b.bid = 7;
  b.id = "b1";
  b._type = "t";
  b.client = "c";
  b.hostname = "h";
  EXPECT_EQ(write_bucket(b),
            R"({"id":"b1","type":"t","client":"c","hostname":"h","created":null,"data":{},)"
            R"("metadata":{"start":null,"end":null},"events":null,"last_updated":null})");
}

// The second argument says whether "profile" is read. With true, a missing one becomes "default";
// with false it is skipped unread and stays empty. The unknown member "x" is ignored.
TEST(ClientCodecs, InfoReader) {
  auto full = read_info(R"({"device_id":"d","testing":true,"version":"v","hostname":"h","profile":"p","x":[1]})", true);
  ASSERT_TRUE(full) << full.error().to_string();
  EXPECT_EQ(full->hostname, "h");
  EXPECT_EQ(full->version, "v");
  EXPECT_TRUE(full->testing);
  EXPECT_EQ(full->profile, "p");
  EXPECT_EQ(full->device_id, "d");

  auto no_profile = read_info(R"({"hostname":"h","version":"v","testing":false,"device_id":"d"})", true);
  ASSERT_TRUE(no_profile);
  EXPECT_EQ(no_profile->profile, "default");

  // The four-member form skips "profile" whatever it holds, even twice.
  auto four = read_info(R"({"hostname":"h","version":"v","testing":false,"device_id":"d","profile":1,"profile":2})",
                        false);
  ASSERT_TRUE(four) << four.error().to_string();
  EXPECT_EQ(four->profile, "");

  // When several fields are missing, the error names the first in a fixed order: {"testing":false}
  // lacks three and reports hostname, and a reply without version and testing reports version.
  struct Bad { const char* body; const char* message; };
  const Bad bad[] = {
      {R"({"hostname":"h","version":"v","testing":false})", "missing field `device_id`"},
      {R"({"testing":false})", "missing field `hostname`"},
      {R"({"hostname":"h","device_id":"d"})", "missing field `version`"},
      {R"({"hostname":"h","hostname":"h","version":"v","testing":false,"device_id":"d"})", "duplicate field `hostname`"},
      {R"({"hostname":"h","version":"v","testing":"yes","device_id":"d"})", "invalid type"},
      {R"({"hostname":"h","version":"v","testing":false,"device_id":"d"} {})", "trailing characters"},
      {"<html>", "expected value"},
      {"", "EOF"},
      {R"({"hostname":"h","version":"v","testing":false,"device_id":"d")", "EOF"},
  };
  for (const auto& c : bad) {
    auto r = read_info(c.body, true);
    ASSERT_FALSE(r) << c.body;
    // Only a part of the message is looked for, so that the error may add details such as a
    // position.
    EXPECT_NE(r.error().to_string().find(c.message), std::string::npos) << c.body << " -> " << r.error().to_string();
  }
}

// A bucket may come without an id, which then reads as an empty string. The start sent inside
// metadata is not taken over. 12:20:30+02:00 is the same instant as 10:20:30Z, hence at(0), and
// the keys of data are sorted at every depth.
TEST(ClientCodecs, BucketReader) {
  auto b = read_bucket(R"({"type":"t","client":"c","hostname":"h","metadata":{"start":"2024-01-01T00:00:00Z"},)"
                       R"("created":"2024-05-01T12:20:30+02:00","data":{"z":1,"a":{"y":2,"b":3}},"other":5})");
  ASSERT_TRUE(b) << b.error().to_string();
  EXPECT_EQ(b->id, "");
  EXPECT_FALSE(b->metadata.start);
  EXPECT_FALSE(b->events);
  ASSERT_TRUE(b->created);
  EXPECT_EQ(*b->created, at(0));
  EXPECT_EQ(tm_models::to_json_text(b->data), R"({"a":{"b":3,"y":2},"z":1})");

  auto no_client = read_bucket(R"({"id":"x","type":"t","hostname":"h"})");
  ASSERT_FALSE(no_client);
  EXPECT_EQ(no_client.error().message, "missing field `client`");
  EXPECT_FALSE(read_bucket(R"({"type":"t","type":"t","client":"c","hostname":"h"})"));
}

// One faulty entry fails the whole map, so a caller never gets part of the buckets. The last body
// lacks its outer closing brace.
TEST(ClientCodecs, BucketMapReader) {
  auto m = read_bucket_map(R"({"a":{"id":"a","type":"t","client":"c","hostname":"h"},)"
                           R"("b":{"id":"b","type":"u","client":"c","hostname":"h","events":null}})");
  ASSERT_TRUE(m) << m.error().to_string();
  ASSERT_EQ(m->size(), 2u);
  EXPECT_EQ(m->at("b")._type, "u");
  EXPECT_TRUE(read_bucket_map("{}"));
  EXPECT_FALSE(read_bucket_map("[]"));
  EXPECT_FALSE(read_bucket_map(R"({"a":{"type":"t"}})"));
  EXPECT_FALSE(read_bucket_map(R"({"a":{"id":"a","type":"t","client":"c","hostname":"h"})"));
}

// Without a duration the event gets zero. -9223372036.854775808 s is -2^63 ns, the lowest value a
// signed 64-bit count can hold, and it must still be taken.
TEST(ClientCodecs, EventReaders) {
  auto list = read_events(R"([{"timestamp":"2024-05-01T12:20:30+02:00","data":{}},)"
                          R"({"id":3,"timestamp":"2024-05-01T10:20:30Z","duration":-9223372036.854775808,"data":{}}])");
  ASSERT_TRUE(list) << list.error().to_string();
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].timestamp, at(0));
  EXPECT_EQ((*list)[0].duration, Span::zero());
  EXPECT_EQ((*list)[1].duration, Span::from_nanos(INT64_MIN));

  struct Bad { const char* body; const char* message; };
  // 1e10 s would be 10^19 ns, beyond the 64-bit maximum of about 9.22 * 10^18, so it is refused
  // and not wrapped. The literal with the plus-minus sign is split because the digit 9 after \xB1
  // would otherwise be read as part of the hex escape.
  const Bad bad[] = {
      {R"([{"timestamp":"2024-05-01T10:20:30Z"}])", "missing field `data`"},
      {R"([{"id":1.0,"timestamp":"2024-05-01T10:20:30Z","data":{}}])", "invalid type"},
      {R"([{"timestamp":"2024-05-01T10:20:30Z","duration":1e10,"data":{}}])",
       "duration 10000000000 s is not finite or out of range (at most \xC2\xB1" "9223372037 s)"},
      {R"([{"timestamp":"2024-05-01T10:20:30Z","data":{}}] [])", "trailing characters"},
      {R"([{"timestamp":"2024-05-01T10:20:30Z","data":{}})", "EOF"},
      {R"({"timestamp":"2024-05-01T10:20:30Z","data":{}})", "invalid type"},
  };
  for (const auto& c : bad) {
    auto r = read_events(c.body);
    ASSERT_FALSE(r) << c.body;
    EXPECT_NE(r.error().to_string().find(c.message), std::string::npos) << c.body << " -> " << r.error().to_string();
  }
  auto one = read_event(R"({"id":9,"timestamp":"2024-05-01T10:20:30Z","duration":2.5,"data":{"k":"v"}})");
  ASSERT_TRUE(one);
  EXPECT_EQ(one->id, 9);
  EXPECT_FALSE(read_event(R"({"id":9,"timestamp":"2024-05-01T10:20:30Z","data":{}} 1)"));
}

// A count is a bare JSON integer, with whitespace around it allowed. One above INT64_MAX fails
// instead of overflowing, and 5.0 and 5e0 are refused although their value is whole.
TEST(ClientCodecs, CountReader) {
  EXPECT_EQ(read_count("0").value(), 0);
  EXPECT_EQ(read_count(" 42 \n").value(), 42);
  EXPECT_EQ(read_count("9223372036854775807").value(), INT64_MAX);
  EXPECT_FALSE(read_count("9223372036854775808"));
  EXPECT_FALSE(read_count("5.0"));
  EXPECT_FALSE(read_count("5e0"));
  EXPECT_FALSE(read_count("\"5\""));
  EXPECT_FALSE(read_count("5 5"));
  EXPECT_FALSE(read_count(""));
}

// 200 nested arrays must end in an error from the parser's depth limit and not in an exhausted
// stack. The message is checked only for the bucket, where the nesting sits in free-form data; the
// other readers just have to refuse.
TEST(ClientCodecs, DeepOrBrokenRepliesFailCleanly) {
  std::string deep;
  for (int i = 0; i < 200; ++i) deep += "[";
  for (int i = 0; i < 200; ++i) deep += "]";
  const std::string deep_data = R"({"type":"t","client":"c","hostname":"h","data":{"a":)" + deep + "}}";
  auto b = read_bucket(deep_data);
  ASSERT_FALSE(b);
  EXPECT_NE(b.error().message.find("recursion limit exceeded"), std::string::npos) << b.error().message;
  EXPECT_FALSE(read_events(deep));
  EXPECT_FALSE(read_bucket_map("{\"a\":" + deep + "}"));
  EXPECT_FALSE(read_info(deep, true));
  const std::string good = R"([{"id":1,"timestamp":"2024-05-01T10:20:30Z","duration":1.0,"data":{"k":[1,2,{"x":"y"}]}}])";
  // Each proper prefix of a valid reply has to fail, from the empty text to the one that lacks
  // only the final "]". This catches a reader that returns the events it had when the input ended.
  for (std::size_t n = 0; n < good.size(); ++n) EXPECT_FALSE(read_events(good.substr(0, n))) << n;
}

}  // namespace
}  // namespace tm_client
