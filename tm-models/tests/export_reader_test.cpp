#include "tm_models/export_reader.hpp"

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tm_models {
namespace {

std::string captured(const std::function<void()>& f) {
  testing::internal::CaptureStdout();
  f();
  return testing::internal::GetCapturedStdout();
}

// What the two passes make of a text: the error, or per key (the later of
// a repeated key) the bucket's id and its events as written.
struct Outcome {
  std::string error;
  std::map<std::string, std::pair<std::string, std::vector<std::string>>> buckets;
  std::string printed;
  friend bool operator==(const Outcome&, const Outcome&) = default;
};

Outcome whole(std::string_view text) {
  Outcome o;
  o.printed = captured([&] {
    auto doc = BucketsExport::deserialize(text);
    if (!doc) {
      o.error = doc.error().to_string();
      return;
    }
    for (auto& [key, b] : doc->buckets) {
      auto& slot = o.buckets[key];
      slot.first = b.id;
      if (b.events)
        for (const Event* e : b.events->parsed()) slot.second.push_back(e->to_json());
    }
  });
  return o;
}

Outcome in_passes(std::string_view text, std::size_t batch) {
  Outcome o;
  std::vector<std::vector<std::string>> seen;  // by the scan, per entry
  std::expected<std::vector<ExportEntry>, JsonError> entries;
  o.printed = captured([&] {
    entries = scan_buckets_export(text, [&](std::size_t entry, const Event& e) {
      if (seen.size() <= entry) seen.resize(entry + 1);
      seen[entry].push_back(e.to_json());
    });
  });
  if (!entries) {
    o.error = entries.error().to_string();
    return o;
  }
  for (std::size_t i = 0; i < entries->size(); ++i) {
    const auto& entry = (*entries)[i];
    EXPECT_FALSE(entry.bucket.events) << "the scan keeps no events";
    std::vector<std::string> read;
    if (entry.events_at) {
      std::string printed = captured([&] {
        auto ok = read_export_events(text, *entry.events_at, batch, [&](std::vector<Event>& got) {
          EXPECT_LE(got.size(), batch);
          EXPECT_FALSE(got.empty());
          for (auto& e : got) read.push_back(e.to_json());
          return true;
        });
        EXPECT_TRUE(ok) << ok.error().to_string();
      });
      EXPECT_EQ(printed, "") << "the second read prints nothing";
    }
    EXPECT_EQ(read, i < seen.size() ? seen[i] : std::vector<std::string>{}) << "the scan saw what the read gives";
    o.buckets.insert_or_assign(entry.key, std::pair{entry.bucket.id, std::move(read)});
  }
  return o;
}

std::string ev(int second, const std::string& data = "{}") {
  return R"({"timestamp":"2024-05-01T10:20:)" + std::string(second < 10 ? "0" : "") + std::to_string(second) +
         R"(Z","duration":1,"data":)" + data + "}";
}

TEST(ExportReader, AcceptsAndRefusesExactlyAsTheWholeReader) {
  // Under the data object: its 127th level, and its 128th.
  std::string deep_data = std::string(126, '[') + std::string(126, ']');
  std::string deeper_data = std::string(127, '[') + std::string(127, ']');
  const std::string cases[] = {
      R"({"buckets":{}})",
      R"({"x":[1,{"y":2}],"buckets":{"a":{"id":"a","type":"t","client":"c","hostname":"h","events":[)" + ev(1) + "," +
          ev(2) + "," + ev(3) + "]}}}",
      // events before the other members, null events, none at all, the sequence forms
      R"({"buckets":{"b":{"events":[)" + ev(1) + R"(],"id":"b","type":"t","client":"c","hostname":"h"},)"
          R"("c":{"id":"c","type":"t","client":"c","hostname":"h","events":null},)"
          R"("d":["d","t","c","h",null,{},[)" + ev(4) + R"(],null],"e":{"type":"t","client":"c","hostname":"h"}}})",
      R"([{"s":{"id":"s","type":"t","client":"c","hostname":"h","events":[)" + ev(5) + "]}}]",
      // a key twice: the later bucket stands, with its own events
      R"({"buckets":{"k":{"id":"one","type":"t","client":"c","hostname":"h","events":[)" + ev(1) + R"(]},)"
          R"("k":{"id":"two","type":"t","client":"c","hostname":"h","events":[)" + ev(2) + "," + ev(3) + "]}}}",
      // dropped elements print their line in the scan: malformed, not events, a trailing comma
      R"({"buckets":{"l":{"id":"l","type":"t","client":"c","hostname":"h","events":[1e999,null,5,{"data":{}},)" +
          ev(6) + ",]}}}",
      // nesting at the depth limit, and one level deeper
      R"({"buckets":{"n":{"id":"n","type":"t","client":"c","hostname":"h","events":[{"timestamp":"2024-05-01T10:20:30Z","data":{"v":)" +
          deep_data + "}}," + ev(7) + "]}}}",
      R"({"buckets":{"n":{"id":"n","type":"t","client":"c","hostname":"h","events":[{"timestamp":"2024-05-01T10:20:30Z","data":{"v":)" +
          deeper_data + "}}," + ev(7) + "]}}}",
      // refusals, the last ones only at the very end of the text
      R"({"buckets":{"a":{"id":"a","type":"t","client":"c","hostname":"h","events":[)" + ev(1) + "]}}",
      R"({"buckets":{"a":{"id":"a","type":"t","client":"c","hostname":"h","events":[)" + ev(1) + "]}}}x",
      R"({"buckets":{"a":{"id":"a","type":"t","client":"c","events":[)" + ev(1) + "]}}}",
      R"({"buckets":{"a":{"id":"a","type":"t","client":"c","hostname":"h","events":[)" + ev(1) + R"(]}},"buckets":{}})",
      R"({"buckets":{"a":{"id":"a","type":"t","client":"c","hostname":"h","events":[)" + ev(1) + R"(],"events":[]}}})",
      R"({"buckets":{"a":{"id":"a","type":"t","client":"c","hostname":"h","events":[)" + ev(1) + ",{]}}}",
      R"({"buckets":[]})",
      "[]",
      "",
  };
  for (const auto& text : cases) {
    auto expected = whole(text);
    for (std::size_t batch : {1u, 2u, 1000u}) EXPECT_EQ(in_passes(text, batch), expected) << text << " batch " << batch;
  }
  // The table holds refusals and acceptances both.
  EXPECT_NE(whole(cases[8]).error, "");
  EXPECT_EQ(whole(cases[1]).buckets.at("a").second.size(), 3u);
  EXPECT_EQ(whole(cases[6]).buckets.at("n").second.size(), 2u);
  EXPECT_NE(whole(cases[7]).error, "");
}

// An object `levels` deep: {"a":{"a":…{}}}.
std::string nested_object(int levels) {
  std::string s;
  for (int i = 1; i < levels; ++i) s += R"({"a":)";
  s += "{}";
  s += std::string(static_cast<std::size_t>(levels - 1), '}');
  return s;
}

std::string bucket_with(const std::string& bucket_data, const std::string& event_data) {
  return R"({"buckets":{"b":{"id":"b","type":"t","client":"c","hostname":"h","data":)" + bucket_data +
         R"(,"events":[)" + ev(1, event_data) + "," + ev(2) + "]}}}";
}

// Whatever a request could store, the document of its export reads back:
// the limit counts from a bucket's and an event's data, not from the
// document's outermost level, and still refuses the data's 128th level.
TEST(ExportReader, DataNestsAsDeepAsATextOfItsOwn) {
  struct Case {
    std::string text;
    std::string error;  // empty: accepted with both events
  } cases[] = {
      {bucket_with(nested_object(127), "{}"), ""},
      {bucket_with("{}", nested_object(127)), ""},
      {bucket_with(nested_object(127), nested_object(127)), ""},
      {bucket_with(nested_object(128), "{}"), "recursion limit exceeded"},
      {bucket_with("{}", nested_object(128)), "recursion limit exceeded"},
      // The sequence forms of a bucket and an event count the same way.
      {R"({"buckets":{"s":["s","t","c","h",null,)" + nested_object(127) + R"(,[[null,"2024-05-01T10:20:30Z",1,)" +
           nested_object(127) + "]],null]}}",
       ""},
      {R"({"buckets":{"s":["s","t","c","h",null,{},[[null,"2024-05-01T10:20:30Z",1,)" + nested_object(128) +
           "]],null]}}",
       "recursion limit exceeded"},
  };
  for (const auto& c : cases) {
    auto got = whole(c.text);
    if (c.error.empty()) {
      EXPECT_EQ(got.error, "") << c.text.substr(0, 120);
    } else {
      EXPECT_TRUE(got.error.starts_with(c.error)) << got.error;
    }
    EXPECT_EQ(in_passes(c.text, 1), got) << c.text.substr(0, 120);
  }
  EXPECT_EQ(whole(cases[0].text).buckets.at("b").second.size(), 2u);
  EXPECT_EQ(whole(cases[5].text).buckets.at("s").second.size(), 1u);
  // A bucket's own reader keeps its limit, counted from the bucket.
  auto alone = Bucket::deserialize(R"({"id":"b","type":"t","client":"c","hostname":"h","events":[)" +
                                   ev(1, nested_object(127)) + "]}");
  ASSERT_FALSE(alone);
  EXPECT_TRUE(alone.error().to_string().starts_with("recursion limit exceeded")) << alone.error().to_string();
}

// Nesting without end fails with the limit's error wherever it stands,
// never by running out of stack.
TEST(ExportReader, HostileNestingFailsCleanly) {
  const std::string open(1'000'000, '[');
  const std::string head = R"({"buckets":{"b":{"id":"b","type":"t","client":"c","hostname":"h",)";
  struct Case {
    std::string text, error;
  } cases[] = {
      // Where a record is due, a list is refused as the wrong type at once.
      {open, "invalid type: sequence, expected a map"},
      {R"({"buckets":{"b":)" + open, "invalid type: sequence, expected a string"},
      {R"({"other":)" + open, "recursion limit exceeded"},
      {head + R"("metadata":)" + open, "recursion limit exceeded"},
      {head + R"("data":{"x":)" + open, "recursion limit exceeded"},
      {head + R"("events":[)" + open, "recursion limit exceeded"},
      {head + R"("events":[{"data":{"x":)" + open, "recursion limit exceeded"},
      {head + R"("events":[{"extra":)" + open, "recursion limit exceeded"},
  };
  for (const auto& c : cases) {
    auto got = whole(c.text);
    EXPECT_TRUE(got.error.starts_with(c.error)) << c.text.substr(0, 100) << ": " << got.error;
    EXPECT_EQ(in_passes(c.text, 1).error, got.error);
  }
}

TEST(ExportReader, BatchesAndAnEarlyEnd) {
  std::string events;
  for (int i = 0; i < 5; ++i) events += (i ? "," : "") + ev(i);
  std::string text = R"({"buckets":{"a":{"id":"a","type":"t","client":"c","hostname":"h","events":[)" + events + "]}}}";
  auto entries = scan_buckets_export(text, [](std::size_t, const Event&) {});
  ASSERT_TRUE(entries);
  ASSERT_EQ(entries->size(), 1u);
  ASSERT_TRUE((*entries)[0].events_at);
  std::vector<std::size_t> sizes;
  ASSERT_TRUE(read_export_events(text, *(*entries)[0].events_at, 2, [&](std::vector<Event>& b) {
    sizes.push_back(b.size());
    return true;
  }));
  EXPECT_EQ(sizes, (std::vector<std::size_t>{2, 2, 1}));
  sizes.clear();
  ASSERT_TRUE(read_export_events(text, *(*entries)[0].events_at, 2, [&](std::vector<Event>& b) {
    sizes.push_back(b.size());
    return false;
  }));
  EXPECT_EQ(sizes, (std::vector<std::size_t>{2}));
}

}  // namespace
}  // namespace tm_models
