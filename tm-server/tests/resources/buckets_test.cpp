// Bucket list, read, create and delete, in process.
#include "resources_fixture.hpp"

#include "tm_models/timeinterval.hpp"
#include "tm_models/timestamp.hpp"
#include "tm_platform/log.hpp"
#include "tm_env/hostname.hpp"

namespace restest {
namespace {

using tm_server::endpoints::QueryCache;

// Puts one result into the cache for a period long past; returns the count.
std::size_t prime_cache(QueryCache& cache, const char* start, const char* end) {
  // Both texts must be valid timestamps, since the results are dereferenced unchecked.
  tm_models::TimeInterval p{*tm_models::parse_timestamp(start), *tm_models::parse_timestamp(end)};
  // Passing the current generation means no write can lie between start and insert, so the insert
  // is not refused as outdated.
  EXPECT_TRUE(cache.insert(QueryCache::make_key("q", p), p, std::make_shared<const std::string>("[]"),
                           cache.generation()));
  return cache.entry_count();
}

using Buckets = ResourcesFixture;

TEST_F(Buckets, CreateTwiceGives304AndKeepsTheFirst) {
  auto first = call("POST", "/api/0/buckets/b1", R"({"id":"b1","type":"t1","client":"c","hostname":"h"})");
  EXPECT_EQ(first.status, 200);
  EXPECT_TRUE(first.body.empty());
  // Each field except the id differs from the first request, so the read below would reveal an
  // overwrite.
  auto again = call("POST", "/api/0/buckets/b1", R"({"id":"b1","type":"t2","client":"c2","hostname":"h2"})");
  EXPECT_EQ(again.status, 304);
  // HTTP sends no body with a 304, so the message can be checked only because the call stays in
  // process.
  EXPECT_EQ(message_of(again), "Bucket 'b1' already exists");
  auto got = json_of(call("GET", "/api/0/buckets/b1"));
  EXPECT_EQ(got["type"], "t1");
  EXPECT_EQ(got["client"], "c");
}

TEST_F(Buckets, PathIdWinsOverTheBody) {
  EXPECT_EQ(call("POST", "/api/0/buckets/b1", R"({"id":"other","type":"t","client":"c","hostname":"h"})").status, 200);
  EXPECT_EQ(json_of(call("GET", "/api/0/buckets/b1"))["id"], "b1");
  // The id in the body is dropped, not kept as a second name for the bucket.
  EXPECT_EQ(call("GET", "/api/0/buckets/other").status, 404);
  // An id holding "/" travels as %2F.
  EXPECT_EQ(call("POST", "/api/0/buckets/a%2Fb", R"({"id":"x","type":"t","client":"c","hostname":"h"})").status, 200);
  // The escaped slash is decoded after the path is split, so it becomes part of the id and not a
  // separator.
  EXPECT_EQ(json_of(call("GET", "/api/0/buckets/a%2Fb"))["id"], "a/b");
}

TEST_F(Buckets, LocalHostNameTakesTheMachineNameAndDeviceId) {
  ASSERT_EQ(call("POST", "/api/0/buckets/w",
                 R"({"id":"w","type":"t","client":"c","hostname":"!local","data":{"device_id":"client","k":1}})")
                .status,
            200);
  // The server overwrites the client's device_id with its own but keeps the other data keys, such
  // as k.
  auto got = json_of(call("GET", "/api/0/buckets/w"));
  EXPECT_EQ(got["hostname"], tm_env::get_hostname());
  EXPECT_EQ(got["data"]["device_id"], "dev-test");
  EXPECT_EQ(got["data"]["k"], 1);
  // Matched exactly: another case is stored as posted.
  ASSERT_EQ(call("POST", "/api/0/buckets/u", R"({"id":"u","type":"t","client":"c","hostname":"!LOCAL"})").status, 200);
  EXPECT_EQ(json_of(call("GET", "/api/0/buckets/u"))["hostname"], "!LOCAL");
}

TEST_F(Buckets, WhitespaceInHostNameRefusedOnlyForNewBuckets) {
  // Must be in place before the requests, because each refusal is also expected in the log,
  // exactly once and with the same text as the reply.
  tm_platform::log::ScopedCapture capture;
  struct Case {
    std::string hostname_json;
    std::string message;
  } cases[] = {
      {R"("my host")", R"(Invalid hostname "my host": hostname may not contain whitespace)"},
      {R"(" !local")", R"(Invalid hostname " !local": hostname may not contain whitespace)"},
      {R"("a\tb")", R"(Invalid hostname "a\tb": hostname may not contain whitespace)"},
      {R"("a\u00a0b")", R"(Invalid hostname "a\u{a0}b": hostname may not contain whitespace)"},
  };
  for (const auto& c : cases) {
    auto r = call("POST", "/api/0/buckets/nb", R"({"id":"nb","type":"t","client":"c","hostname":)" + c.hostname_json + "}");
    EXPECT_EQ(r.status, 400) << c.hostname_json;
    EXPECT_EQ(message_of(r), c.message);
    EXPECT_EQ(capture.sink().count(c.message, "tm_server::endpoints::bucket"), 1u);
  }
  // None of the four refusals left a bucket behind.
  EXPECT_EQ(call("GET", "/api/0/buckets/nb").status, 404);
  make_bucket("old");
  // An existing bucket answers 304 even with a bad host name, so clients that repeat their create
  // request are not turned away with 400.
  EXPECT_EQ(call("POST", "/api/0/buckets/old", R"({"id":"old","type":"t","client":"c","hostname":"my host"})").status,
            304);
  // An empty name contains no whitespace and is accepted.
  EXPECT_EQ(call("POST", "/api/0/buckets/e", R"({"id":"e","type":"t","client":"c","hostname":""})").status, 200);
}

TEST_F(Buckets, ListGetDeleteAndUnknownIds) {
  auto empty = call("GET", "/api/0/buckets/");
  EXPECT_EQ(empty.status, 200);
  EXPECT_EQ(empty.body, "{}");
  // The list answers with and without the trailing slash, and with no buckets it is an empty
  // object, not an error.
  EXPECT_EQ(call("GET", "/api/0/buckets").body, "{}");
  make_bucket("a");
  make_bucket("b");
  auto list = json_of(call("GET", "/api/0/buckets"));
  // The list is an object keyed by bucket id, so entries are looked up by name and not by
  // position.
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list["a"]["id"], "a");
  EXPECT_EQ(list["b"]["type"], "test");
  auto del = call("DELETE", "/api/0/buckets/a");
  EXPECT_EQ(del.status, 200);
  EXPECT_TRUE(del.body.empty());
  // After the delete, reading and deleting again both give the same 404, so a repeated delete is
  // not reported as a success.
  for (const char* m : {"GET", "DELETE"}) {
    auto r = call(m, "/api/0/buckets/a");
    EXPECT_EQ(r.status, 404) << m;
    EXPECT_EQ(message_of(r), "The requested bucket 'a' does not exist");
  }
}

TEST_F(Buckets, BodyGuardAndContentType) {
  auto wrong_shape = call("POST", "/api/0/buckets/x", "[]");
  EXPECT_EQ(wrong_shape.status, 422);
  // A search limited to position 0 works as a prefix test, leaving the parser's own wording open.
  EXPECT_EQ(message_of(wrong_shape).rfind("Unprocessable Entity: parse error: ", 0), 0u) << message_of(wrong_shape);
  auto broken = call("POST", "/api/0/buckets/x", "{");
  EXPECT_EQ(broken.status, 400);
  EXPECT_EQ(message_of(broken).rfind("Bad Request: parse error: ", 0), 0u);
  // Another content type reaches no route.
  EXPECT_EQ(call("POST", "/api/0/buckets/x", R"({"id":"x","type":"t","client":"c","hostname":"h"})", "text/plain").status,
            404);
  // Confirms that none of the three rejected requests created the bucket.
  EXPECT_EQ(call("GET", "/api/0/buckets/x").status, 404);
}

TEST_F(Buckets, CreationAndDeletionEmptyTheQueryCacheFailuresDoNot) {
  auto& cache = *state->cache;
  // The cached period lies in 2001 and no event is written to it, so only a full invalidation can
  // remove the entry.
  ASSERT_EQ(prime_cache(cache, "2001-01-01T00:00:00Z", "2001-01-02T00:00:00Z"), 1u);
  make_bucket("a");
  EXPECT_EQ(cache.entry_count(), 0u);
  ASSERT_EQ(prime_cache(cache, "2001-01-01T00:00:00Z", "2001-01-02T00:00:00Z"), 1u);
  // Read after priming, so the checks below measure only what the later requests do.
  auto g = cache.generation();
  EXPECT_EQ(call("POST", "/api/0/buckets/a", R"({"id":"a","type":"t","client":"c","hostname":"h"})").status, 304);
  EXPECT_EQ(call("DELETE", "/api/0/buckets/zzz").status, 404);
  // A duplicate create and a delete of an unknown bucket change nothing, so they must not cost the
  // cache its entries.
  EXPECT_EQ(cache.entry_count(), 1u);
  EXPECT_EQ(cache.generation(), g);
  EXPECT_EQ(call("DELETE", "/api/0/buckets/a").status, 200);
  EXPECT_EQ(cache.entry_count(), 0u);
  // Exactly one step: the two failures added nothing and the successful delete invalidates once.
  EXPECT_EQ(cache.generation(), g + 1);
}

}  // namespace
}  // namespace restest
