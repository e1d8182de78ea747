// The event list written into a staging file: the bytes of get_events'
// answer serialised in memory, for every window and limit, from the writer
// and from a reader, and the failures that must not pass for a whole list.
#include <fcntl.h>
#include <unistd.h>

#include "staging_support.hpp"
#include "test_support.hpp"
#include "tm_platform/fault_injection.hpp"
#include "tm_platform/staging_file.hpp"

namespace tm_datastore {
namespace {

using namespace tm_datastore::testing;
using tm_models::Instant;
using tm_models::Json;
using tm_platform::StagingFile;



// What the route built in memory: "[e1,e2,...]" of the clipped events.
std::string in_memory(const Datastore& ds, const std::string& id, std::optional<Instant> start,
                      std::optional<Instant> end, std::optional<std::uint64_t> limit) {
  auto events = ok(ds.get_events(id, start, end, limit));
  std::string out = "[";
  for (std::size_t i = 0; i < events.size(); ++i) {
    if (i) out += ',';
    events[i].serialize_json(out);
  }
  return out + "]";
}

class EventList : public ::testing::Test {
 protected:
  void SetUp() override {
    path = dir.file("sqlite.db");
    ds.emplace(Datastore::open(path));
    ok(ds->create_bucket(bucket("b")));
    ok(ds->create_bucket(bucket("empty")));
    // Same starts, same ends, overlaps, a zero length and texts that need escapes.
    ok(ds->insert_events(
        "b", {event("2024-01-01T10:00:00Z", 3600, Json::object({{"app", "a"}, {"n", 1}})),
              event("2024-01-01T10:00:00Z", 60, Json::object({{"title", "say \"hi\"\\ \t\n\u0001"}})),
              event("2024-01-01T10:30:00Z", 0, Json::object({{"title", "Grüße, 日本 🙂"}})),
              event("2024-01-01T11:00:00.123456Z", 1.5, Json::object({{"o", Json::object({{"k", Json::array({1, nullptr, 2.5})}})}})),
              event("2024-01-01T12:00:00Z", 7200, Json::object()),
              event("2024-01-02T00:00:00Z", 86400, Json::object({{"\u00e9\"k", "v"}}))}));
  }
  void TearDown() override {
    if (ds) close_and_wait(*ds);
  }
  std::string listed(const Datastore& source, const std::string& id, std::optional<Instant> start,
                     std::optional<Instant> end, std::optional<std::uint64_t> limit) {
    auto r = ok(source.list_events_json(id, start, end, limit, staging()));
    std::string got = contents(r.file);
    EXPECT_EQ(r.size, got.size());
    return got;
  }
  TempDir dir;
  std::string path;
  std::optional<Datastore> ds;
};

struct Window {
  const char* start;
  const char* end;
};

TEST_F(EventList, SameBytesAsTheListInMemoryForEveryWindowAndLimit) {
  const Window windows[] = {
      {nullptr, nullptr},
      {"2024-01-01T10:30:00Z", nullptr},                        // clips the first hour's start
      {nullptr, "2024-01-01T12:30:00Z"},                        // clips the long event's end
      {"2024-01-01T10:15:00Z", "2024-01-01T12:30:00Z"},         // both sides
      {"2024-01-01T10:30:00Z", "2024-01-01T10:30:00Z"},         // an instant: touching events count
      {"2024-01-01T11:00:00.5Z", "2024-01-01T11:00:01Z"},      // inside one event
      {"2024-01-01T13:00:00Z", "2024-01-01T10:00:00Z"},         // end before start
      {"2030-01-01T00:00:00Z", nullptr},                        // after every event
      {"1700-01-01T00:00:00Z", "2262-04-11T00:00:00Z"},         // the whole storable range
  };
  const std::optional<std::uint64_t> limits[] = {std::nullopt, 0, 1, 2, 5, 1000, UINT64_MAX};
  for (const auto& w : windows) {
    std::optional<Instant> start = w.start ? std::optional(at(w.start)) : std::nullopt;
    std::optional<Instant> end = w.end ? std::optional(at(w.end)) : std::nullopt;
    for (auto limit : limits) {
      SCOPED_TRACE(std::string(w.start ? w.start : "-") + " .. " + (w.end ? w.end : "-") + " limit " +
                   (limit ? std::to_string(*limit) : "none"));
      EXPECT_EQ(listed(*ds, "b", start, end, limit), in_memory(*ds, "b", start, end, limit));
    }
  }
  EXPECT_EQ(listed(*ds, "empty", std::nullopt, std::nullopt, std::nullopt), "[]");
  // One known text, so that both sides cannot drift together.
  EXPECT_EQ(listed(*ds, "b", at("2024-01-02T12:00:00Z"), std::nullopt, std::nullopt),
            R"([{"id":6,"timestamp":"2024-01-02T12:00:00Z","duration":43200.0,"data":{"é\"k":"v"}}])");
}

TEST_F(EventList, AReaderAfterTheWriterCommittedListsWhatTheWriterHeld) {
  auto reader = ok(Datastore::open_reader(path, 2));
  // Held uncommitted by the writer until it commits.
  auto hb = ok(ds->heartbeat("b", event("2024-01-03T00:00:00Z", 0, Json::object({{"k", 1}})), 60));
  ok(ds->heartbeat("b", event("2024-01-03T00:00:30Z", 0, Json::object({{"k", 1}})), 60));
  ok(ds->force_commit());
  std::string got = listed(reader, "b", std::nullopt, std::nullopt, std::nullopt);
  EXPECT_EQ(got, in_memory(*ds, "b", std::nullopt, std::nullopt, std::nullopt));
  EXPECT_TRUE(got.starts_with(R"([{"id":)" + std::to_string(*hb.id) + R"(,"timestamp":"2024-01-03T00:00:00Z","duration":30.0,)"))
      << got;
  // A bucket made after the reader opened is known to it once committed.
  ok(ds->create_bucket(bucket("later")));
  EXPECT_EQ(listed(reader, "later", std::nullopt, std::nullopt, std::nullopt), "[]");
  close_and_wait(reader);
}

TEST_F(EventList, UnknownBucketAndFailedWritesAreErrorsNotLists) {
  auto unknown = ds->list_events_json("nope", std::nullopt, std::nullopt, std::nullopt, staging());
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().kind, DatastoreError::Kind::NoSuchBucket);

  int fd = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  auto full = ds->list_events_json("b", std::nullopt, std::nullopt, std::nullopt, StagingFile::adopt(fd));
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().kind, DatastoreError::Kind::InternalError);
  EXPECT_TRUE(full.error().text.starts_with("Failed to write event list: ")) << full.error().text;

  {
    // The list's one write, at its end.
    tm_platform::faults::ScopedFault fault(tm_platform::faults::Op::Write, ENOSPC);
    auto r = ds->list_events_json("b", std::nullopt, std::nullopt, std::nullopt, staging());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, "Failed to write event list: No space left on device");
  }
  // The datastore still answers afterwards.
  EXPECT_EQ(listed(*ds, "empty", std::nullopt, std::nullopt, std::nullopt), "[]");
}

TEST_F(EventList, AListLongerThanTheBufferComesOutWhole) {
  std::vector<tm_models::Event> many;
  for (int i = 0; i < 3000; ++i)
    many.push_back(event("2025-01-01T00:00:00Z", i, Json::object({{"title", std::string(40, 'x') + std::to_string(i)}})));
  ok(ds->insert_events("b", many));
  std::string got = listed(*ds, "b", std::nullopt, std::nullopt, std::nullopt);
  EXPECT_GT(got.size(), 3u * 64 * 1024);
  EXPECT_EQ(got, in_memory(*ds, "b", std::nullopt, std::nullopt, std::nullopt));
  // A write failing part-way through fails the whole list.
  tm_platform::faults::ScopedFault fault(tm_platform::faults::Op::Write, EIO, 1);
  auto r = ds->list_events_json("b", std::nullopt, std::nullopt, std::nullopt, staging());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "Failed to write event list: Input/output error");
}

}  // namespace
}  // namespace tm_datastore
