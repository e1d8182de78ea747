// POST /api/0/import in process: new buckets, the merge into existing ones,
// privacy rules, failures, the form upload and the query cache.
#include "resources_fixture.hpp"

#include <algorithm>

#include "tm_models/timeinterval.hpp"
#include "tm_models/timestamp.hpp"
#include "tm_platform/log.hpp"
#include "tm_server/endpoints/import.hpp"

namespace restest {
namespace {

using tm_server::endpoints::QueryCache;

// Builds a one-bucket object. The map key and the "id" field are separate arguments, so a test can
// make them differ and see which one names the bucket. The pieces are pasted in unescaped: key, id
// and type must need no JSON escaping, and events is a comma-joined list without brackets, where
// an empty string gives "events":[].
std::string bucket_doc(const std::string& key, const std::string& id, const std::string& events,
                       const std::string& type = "t") {
  return R"({")" + key + R"(":{"id":")" + id + R"(","type":")" + type +
         R"(","client":"c","hostname":"h","created":"2024-01-01T00:00:00Z","data":{"k":1},"events":[)" + events +
         "]}}";
}
std::string doc_of(const std::string& buckets) { return R"({"buckets":)" + buckets + "}"; }

struct Import : ResourcesFixture {
  // The bucket's events as stored, oldest first, as (id, text without id).
  std::vector<tm_models::Event> stored(const std::string& id) {
    // Unclipped, so durations come back as stored, a negative one included. A failed read is only
    // an EXPECT, because gtest's ASSERT macros need a function returning void; the caller then
    // sees an empty list.
    auto ev = state->datastore.get_events_unclipped(id, std::nullopt, std::nullopt, std::nullopt);
    EXPECT_TRUE(ev);
    auto out = ev ? *ev : std::vector<tm_models::Event>{};
    // The sort key is the id, not the timestamp, so index i means the same event in two reads as
    // long as ids are kept. Each stored event must carry an id, since it is dereferenced
    // unchecked.
    std::sort(out.begin(), out.end(), [](auto& a, auto& b) { return *a.id < *b.id; });
    return out;
  }
  // Puts one entry into the query cache under the current generation and returns the entry count.
  // Tests assert 1 here first; without that, a later count of 0 would not prove that the import
  // cleared anything.
  std::size_t prime_cache() {
    tm_models::TimeInterval p{*tm_models::parse_timestamp("2000-01-01T00:00:00Z"),
                              *tm_models::parse_timestamp("2000-01-02T00:00:00Z")};
    EXPECT_TRUE(state->cache->insert(QueryCache::make_key("q", p), p, std::make_shared<const std::string>("[]"),
                                     state->cache->generation()));
    return state->cache->entry_count();
  }
  // Writes each field as one part, in the order given, so repeated names stay repeated. With
  // as_file false the part has no filename and no Content-Type, which makes it a plain form field.
  static std::string form(const std::vector<std::pair<std::string, std::string>>& fields, bool as_file = true) {
    std::string b;
    for (auto& [name, value] : fields) {
      b += "--BOUNDARY\r\nContent-Disposition: form-data; name=\"" + name + "\"";
      if (as_file) b += "; filename=\"x.json\"\r\nContent-Type: application/json";
      // The blank line ends the part's headers. The CRLF after the value belongs to the next
      // delimiter, not to the value.
      b += "\r\n\r\n" + value + "\r\n";
    }
    return b + "--BOUNDARY--\r\n";
  }
  // The boundary must stay equal to the literal that form() writes, or the uploads stop parsing.
  static constexpr const char* kFormType = "multipart/form-data; boundary=BOUNDARY";
};

TEST_F(Import, NewBucketTakesItsOwnIdAndGivesEventsNewIds) {
  make_bucket("other");
  // Event 1 already exists elsewhere: the new bucket must not take it over.
  ASSERT_EQ(call("POST", "/api/0/buckets/other/events", "[" + event("2024-01-01T00:00:00Z", 1, "{}") + "]").status,
            200);
  // Two kinds of foreign id: 1, which the setup event in "other" is expected to hold, and 777,
  // which nothing here has stored. Neither may be kept for a new bucket.
  auto events = event("2024-01-01T10:00:00Z", 5, R"({"a":"x"})", 1) + "," +
                event("2024-01-01T11:00:00Z", 6, R"({"a":"y"})", 777);
  auto r = call("POST", "/api/0/import", doc_of(bucket_doc("the-key", "real-id", events)));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_TRUE(r.body.empty());
  // The map key must not name the bucket: a lookup by "the-key" fails while "real-id" is found.
  EXPECT_EQ(call("GET", "/api/0/buckets/the-key").status, 404);
  auto b = json_of(call("GET", "/api/0/buckets/real-id"));
  EXPECT_EQ(b["type"], "t");
  EXPECT_EQ(b["created"], "2024-01-01T00:00:00Z");
  EXPECT_EQ(b["data"]["k"], 1);
  auto got = stored("real-id");
  ASSERT_EQ(got.size(), 2u);
  // 777 was free, so finding it would mean that the document's ids are taken over whenever they do
  // not collide.
  for (auto& e : got) EXPECT_NE(*e.id, 777);
  EXPECT_EQ(stored("other").size(), 1u);  // event 1 of the other bucket stayed
}

TEST_F(Import, SameDocumentTwiceDoublesNothingNegativeDurationsIncluded) {
  // The last event ends before it starts: the duplicate window must still
  // find it.
  auto events = event("2024-03-01T10:00:00Z", 60, R"({"app":"a","n":1})") + "," +
                event("2024-03-01T11:00:00Z", 0, R"({"app":"b"})") + "," +
                event("2024-03-01T12:00:00Z", -30, R"({"app":"c","nested":{"z":1,"a":[1.5,2]}})");
  auto doc = doc_of(bucket_doc("b", "b", events));
  ASSERT_EQ(call("POST", "/api/0/import", doc).status, 200);
  auto first = stored("b");
  ASSERT_EQ(first.size(), 3u);
  // Capture starts after the first import, so the count of 1 below belongs to the second import
  // alone.
  tm_platform::log::ScopedCapture capture;
  ASSERT_EQ(call("POST", "/api/0/import", doc).status, 200);
  EXPECT_TRUE((capture.sink().count("Bucket 'b' already exists, merging events", "tm_server::endpoints::import") == 1));
  auto second = stored("b");
  ASSERT_EQ(second.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    // Unchanged ids show that the events were left in place; deleting and inserting them again
    // would also give a count of 3.
    EXPECT_EQ(second[i].id, first[i].id);
    EXPECT_TRUE(second[i] == first[i]);
  }
  // A document holding only the negative one, on its own, is also a duplicate.
  ASSERT_EQ(call("POST", "/api/0/import",
                 doc_of(bucket_doc("b", "b", event("2024-03-01T12:00:00Z", -30,
                                                     R"({"nested":{"a":[1.5,2],"z":1},"app":"c"})"))))
                .status,
            200);
  EXPECT_EQ(stored("b").size(), 3u);
}

// The document's id decides whether an incoming event updates a stored one, and timestamp,
// duration and data decide how. The cases share one bucket, so their order matters.
TEST_F(Import, MergeRulesForIdsTimestampsAndDurations) {
  make_bucket("m");
  make_bucket("elsewhere");
  // Posts a single event and returns the id the server gave it, which the cases then put into
  // their documents.
  auto put = [&](const std::string& b, const std::string& ev) {
    auto r = call("POST", "/api/0/buckets/" + b + "/events", "[" + ev + "]");
    EXPECT_EQ(r.status, 200);
    return json_of(r)[0]["id"].get<std::int64_t>();
  };
  const auto s = put("m", event("2024-05-01T10:00:00Z", 10, R"({"v":1})"));
  const auto other = put("elsewhere", event("2024-05-02T10:00:00Z", 3, R"({"o":1})"));

  // Each case starts from what the previous one left. The duration of event s goes 10, 10, 20, 5,
  // 2, 2, and the count goes 1, 2, 2, 2, 2, 3. In the fifth case the stored data is {"v":2} with 5
  // seconds; the incoming 2.0 with 2 seconds would be skipped as an earlier state if the two
  // numbers counted as equal. Adding or moving a case means recomputing the rows after it.
  struct Case {
    const char* what;
    std::string incoming;
    std::size_t count_after;   // events in "m" afterwards
    double stored_duration;    // of the event with id s afterwards
  } cases[] = {
      {"shorter, equal data: an earlier state, skipped", event("2024-05-01T10:00:00Z", 4, R"({"v":1})", s), 1, 10},
      {"same id, different timestamp: a new event", event("2024-05-01T09:00:00Z", 4, R"({"v":1})", s), 2, 10},
      {"longer: replaces under the same id", event("2024-05-01T10:00:00Z", 20, R"({"v":1})", s), 2, 20},
      {"shorter, other data: replaces", event("2024-05-01T10:00:00Z", 5, R"({"v":2})", s), 2, 5},
      {"shorter, 1.0 is not 1: replaces", event("2024-05-01T10:00:00Z", 2, R"({"v":2.0})", s), 2, 2},
      {"another bucket's id: new event here", event("2024-05-01T13:00:00Z", 1, R"({"o":1})", other), 3, 2},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(call("POST", "/api/0/import", doc_of(bucket_doc("m", "m", c.incoming))).status, 200) << c.what;
    auto got = stored("m");
    EXPECT_EQ(got.size(), c.count_after) << c.what;
    // Looked up by id, because from the second case on the bucket also holds events that are not
    // s.
    auto ev = state->datastore.get_event("m", s);
    ASSERT_TRUE(ev) << c.what;
    EXPECT_EQ(ev->duration, *tm_models::duration_from_secs_f64(c.stored_duration)) << c.what;
  }
  auto untouched = state->datastore.get_event("elsewhere", other);
  ASSERT_TRUE(untouched);
  EXPECT_EQ(untouched->data, tm_models::Json({{"o", 1}}));
  // The existing bucket keeps its own description.
  EXPECT_EQ(json_of(call("GET", "/api/0/buckets/m"))["type"], "test");
}

TEST_F(Import, PrivacyRulesDropAndRedactBeforeTheComparison) {
  ASSERT_EQ(call("POST", "/api/0/settings/privacy_filters",
                 R"([{"enabled":true,"bucket_prefix":"p","field":"title","pattern":"secret","action":"redact","replacement":"[hidden]"},)"
                 R"({"enabled":true,"bucket_prefix":"p","field":"title","pattern":"^drop","action":"drop","replacement":null}])")
                .status,
            201);
  // Checks first that the rules are active for the prefix "p"; otherwise the import checks below
  // could fail for a reason unrelated to importing.
  make_bucket("p-probe");
  ASSERT_EQ(call("POST", "/api/0/buckets/p-probe/events", "[" + event("2024-06-01T10:00:00Z", 5, R"({"title":"drop"})") + "]")
                .status,
            200);
  ASSERT_TRUE(stored("p-probe").empty()) << "the drop rule applies to posted events";
  make_bucket("p");
  // Stored in its redacted form.
  ASSERT_EQ(call("POST", "/api/0/buckets/p/events",
                 "[" + event("2024-06-01T10:00:00Z", 5, R"({"title":"my secret"})") + "]")
                .status,
            200);
  ASSERT_EQ(stored("p").size(), 1u);
  // The first event matches the stored one only after redaction, the second must vanish, and the
  // third is new. Comparing before redaction would find "my secret" different from "[hidden]" and
  // leave three events instead of two.
  auto incoming = event("2024-06-01T10:00:00Z", 5, R"({"title":"my secret"})") + "," +
                  event("2024-06-01T11:00:00Z", 5, R"({"title":"drop me"})") + "," +
                  event("2024-06-01T12:00:00Z", 5, R"({"title":"plain"})");
  ASSERT_EQ(call("POST", "/api/0/import", doc_of(bucket_doc("p", "p", incoming))).status, 200);
  auto got = stored("p");
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].data["title"], "[hidden]");
  EXPECT_EQ(got[1].data["title"], "plain");
}

TEST_F(Import, FailuresStopAndReportAndStillEmptyTheCache) {
  // A filled cache is needed so that the count of 0 after the failed import means something.
  ASSERT_EQ(prime_cache(), 1u);
  tm_platform::log::ScopedCapture capture;
  // "a" is handled before "z" in map order and stays imported.
  auto doc = doc_of(R"({"a":{"id":"a","type":"t","client":"c","hostname":"h","events":[)" +
                    event("2024-01-01T00:00:00Z", 1) + R"(]},"z":{"id":"z","type":"t","client":"c","hostname":"h","events":[)" +
                    event("2300-01-01T00:00:00Z", 1) + "]}}");
  auto r = call("POST", "/api/0/import", doc);
  EXPECT_EQ(r.status, 400);
  EXPECT_TRUE(message_of(r).starts_with("Failed to import bucket: InvalidEvent(\"Event at ")) << r.body;
  EXPECT_TRUE((capture.sink().count("Failed to import bucket: InvalidEvent(", "tm_server::endpoints::import") == 1));
  // The request failed, yet "a" was written, so cached query results may be out of date and must
  // go.
  EXPECT_EQ(state->cache->entry_count(), 0u);
  EXPECT_EQ(stored("a").size(), 1u);
  // The refused event must not leave an empty bucket "z" behind.
  EXPECT_EQ(call("GET", "/api/0/buckets/z").status, 404);
  // The same check refuses an existing bucket too.
  auto again = call("POST", "/api/0/import", doc_of(bucket_doc("a", "a", event("2300-01-01T00:00:00Z", 1))));
  EXPECT_EQ(again.status, 400);
  EXPECT_EQ(stored("a").size(), 1u);
}

TEST_F(Import, EmptyDocumentsAndBodyGuardReplies) {
  ASSERT_EQ(prime_cache(), 1u);
  auto r = call("POST", "/api/0/import", R"({"buckets":{}})");
  EXPECT_EQ(r.status, 200);
  // The cache is emptied even when the document names no bucket at all.
  EXPECT_EQ(state->cache->entry_count(), 0u);
  make_bucket("e");
  tm_platform::log::ScopedCapture capture;
  EXPECT_EQ(call("POST", "/api/0/import", doc_of(bucket_doc("e", "e", ""))).status, 200);
  // An existing bucket counts as a merge even with no events to merge, and its type stays "test"
  // rather than the document's "t".
  EXPECT_TRUE((capture.sink().count("Bucket 'e' already exists, merging events", "tm_server::endpoints::import") == 1));
  EXPECT_TRUE(stored("e").empty());
  EXPECT_EQ(json_of(call("GET", "/api/0/buckets/e"))["type"], "test");

  // Text that is not JSON gives 400, while valid JSON of the wrong shape, such as [1], gives 422.
  // The prefixes in the replies differ in the same way.
  auto broken = call("POST", "/api/0/import", "{\"buckets\":");
  EXPECT_EQ(broken.status, 400);
  EXPECT_TRUE(message_of(broken).starts_with("Bad Request: parse error: ")) << broken.body;
  auto shape = call("POST", "/api/0/import", "[1]");
  EXPECT_EQ(shape.status, 422);
  EXPECT_TRUE(message_of(shape).starts_with("Unprocessable Entity: parse error: ")) << shape.body;
  // Only a refusal is required here; the exact status for a wrong content type is left open.
  EXPECT_NE(call("POST", "/api/0/import", R"({"buckets":{}})", "text/plain").status, 200);
}

TEST_F(Import, FormUploadImportsTheFirstBucketsField) {
  auto first = doc_of(bucket_doc("f", "f", event("2024-07-01T10:00:00Z", 5, R"({"x":1})")));
  auto second = doc_of(bucket_doc("g", "g", event("2024-07-01T10:00:00Z", 5)));
  ASSERT_EQ(prime_cache(), 1u);
  // The "note" field is passed over, the first "buckets" field is imported and the second is not,
  // so "f" exists and "g" gives 404.
  auto r = call("POST", "/api/0/import", form({{"note", "ignored"}, {"buckets", first}, {"buckets", second}}),
                kFormType);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(state->cache->entry_count(), 0u);
  EXPECT_EQ(stored("f").size(), 1u);
  EXPECT_EQ(call("GET", "/api/0/buckets/g").status, 404);
  // As a plain field, twice: nothing doubles.
  ASSERT_EQ(call("POST", "/api/0/import", form({{"buckets", first}}, false), kFormType).status, 200);
  // The same document arrives again without a filename: it is accepted and merged, so the count
  // stays 1.
  EXPECT_EQ(stored("f").size(), 1u);
}

// Separates the two layers of an upload. A form that cannot be read gives 400 "form error", and a
// readable form without the field gives 422. Once the field is found, its content fails with the
// same statuses as a direct JSON body.
TEST_F(Import, FormFailures) {
  struct Case {
    const char* what;
    std::string body;
    std::string content_type;
    int status;
    std::string message_prefix;
  } cases[] = {
      {"no buckets field", form({{"other", "{}"}}), kFormType, 422, "Unprocessable Entity: form error: missing field"},
      {"not JSON", form({{"buckets", "{nope"}}), kFormType, 400, "Bad Request: parse error: "},
      {"not an export", form({{"buckets", "[]"}}), kFormType, 422, "Unprocessable Entity: parse error: "},
      {"no boundary", form({{"buckets", "{}"}}), "multipart/form-data", 400, "Bad Request: form error: "},
      {"broken form", "--BOUNDARY\r\nno headers", kFormType, 400, "Bad Request: form error: "},
  };
  for (const auto& c : cases) {
    auto r = call("POST", "/api/0/import", c.body, c.content_type);
    EXPECT_EQ(r.status, c.status) << c.what;
    EXPECT_TRUE(message_of(r).starts_with(c.message_prefix)) << c.what << ": " << r.body;
  }
}

// Pins what makes two events duplicates: timestamp and duration to the nanosecond, and the data as
// text with members in sorted order. The id takes no part.
TEST(ImportDedupKey, IgnoresIdsAndMemberOrderButNotKinds) {
  auto ev = [](const char* text) { return *tm_models::Event::deserialize(text); };
  auto key = [](const tm_models::Event& e) { return *tm_server::endpoints::import_dedup_key(e); };
  auto a = key(ev(R"({"id":1,"timestamp":"2024-01-01T00:00:00Z","duration":1.5,"data":{"b":{"y":1,"x":2},"a":1}})"));
  auto b = key(ev(R"({"id":9,"timestamp":"2024-01-01T00:00:00Z","duration":1.5,"data":{"a":1,"b":{"x":2,"y":1}}})"));
  EXPECT_EQ(a, b);
  // Equal keys must hash equally, or a hash container would miss the duplicate.
  EXPECT_EQ(tm_server::endpoints::ImportDedupKeyHash{}(a), tm_server::endpoints::ImportDedupKeyHash{}(b));
  EXPECT_EQ(a.duration_nanos, 1'500'000'000);
  // Members are sorted at each depth: "a" before "b", and inside it "x" before "y".
  EXPECT_EQ(a.data, R"({"a":1,"b":{"x":2,"y":1}})");
  auto kinds = key(ev(R"({"timestamp":"2024-01-01T00:00:00Z","duration":1.5,"data":{"a":1.0,"b":{"x":2,"y":1}}})"));
  // Only "a" changed, from 1 to 1.0; integer and floating-point numbers stay distinct in the key.
  EXPECT_FALSE(a == kinds);
  auto later = key(ev(R"({"timestamp":"2024-01-01T00:00:00.000000001Z","duration":1.5,"data":{"a":1,"b":{"x":2,"y":1}}})"));
  EXPECT_FALSE(a == later);
  auto longer = key(ev(R"({"timestamp":"2024-01-01T00:00:00Z","duration":1.500000001,"data":{"a":1,"b":{"x":2,"y":1}}})"));
  // 1.500000001 seconds is 1,500,000,001 ns, one more than in a, so durations must not be rounded
  // to a coarser unit.
  EXPECT_FALSE(a == longer);
}

}  // namespace
}  // namespace restest
