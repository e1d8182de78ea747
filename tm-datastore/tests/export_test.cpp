// The JSON and CSV exports through the handle: exact bytes, order, windows,
// columns, left-out rows and write failures.
#include <fcntl.h>
#include <unistd.h>

#include "staging_support.hpp"
#include "test_support.hpp"
#include "tm_platform/log.hpp"
#include "tm_platform/staging_file.hpp"

namespace tm_datastore {
namespace {

using namespace tm_datastore::testing;
using tm_models::Json;
using tm_platform::StagingFile;
using tm_platform::log::ScopedCapture;



// The creation time appears in the JSON export, so it is pinned here to let whole documents be
// compared byte for byte.
tm_models::Bucket fixed_bucket(const std::string& id) {
  auto b = bucket(id);
  b.created = at("2024-01-01T00:00:00Z");
  return b;
}

// Runs each test against a datastore on a file of its own. The handle is optional so that a test
// can close it, change the file directly and open it again, and it is declared after the directory
// so that it is destroyed first.
class Export : public ::testing::Test {
 protected:
  void SetUp() override {
    path = dir.file("sqlite.db");
    ds.emplace(Datastore::open(path));
  }
  void TearDown() override {
    // The handle is empty if a raw insert stopped at a failed assertion between closing and
    // reopening.
    if (ds) close_and_wait(*ds);
  }
  // Three events whose texts need every escape of the CSV form.
  void fill_fixture() {
    // The events are inserted in time order and get the ids 1 to 3, so an export, which runs
    // newest first, lists them as 3, 2, 1.
    ok(ds->create_bucket(fixed_bucket("b")));
    ok(ds->insert_events("b", {event("2024-01-01T10:00:00Z", 60,
                                     Json::object({{"app", "=SUM(A1)"}, {"title", "say \"hi\""}})),
                               event("2024-01-01T11:00:00Z", 1.5,
                                     Json::object({{"app", "vim"},
                                                   {"title", "line1\nline2"},
                                                   {"n", 3.5},
                                                   {"ok", true},
                                                   {"o", Json::object({{"k", Json::array({1, nullptr})}})}})),
                               event("2024-01-01T12:00:00.250Z", -1.5,
                                     Json::object({{"app", "x"}, {"title", "Grüße, 日本"}}))}));
  }
  // Without an id all buckets are exported. The name, if asked for, is overwritten on each call,
  // also with an empty value.
  std::string json(std::optional<std::string> id, std::optional<std::string>* name = nullptr) {
    auto r = ok(ds->export_json(std::move(id), staging()));
    if (name) *name = r.bucket_name;
    return contents(r.file);
  }
  // Returns the exported text; a bound or limit that is left out does not restrict the rows.
  std::string csv(const std::string& id, std::optional<tm_models::Instant> start = {},
                  std::optional<tm_models::Instant> end = {}, std::optional<std::uint64_t> limit = {}) {
    auto f = ok(ds->export_csv(id, start, end, limit, staging()));
    return contents(f);
  }
  // Reopens after a raw row has been written behind the worker's back.
  void insert_raw_row(const std::string& bucket_id, std::int64_t start, std::int64_t end, const std::string& data) {
    // The datastore must be shut down completely before a second connection writes to its file,
    // and it is opened again only after that connection is gone.
    close_and_wait(*ds);
    ds.reset();
    auto c = raw(path);
    {
    // The statement lives in a block of its own so that it is destroyed before the connection it
    // was prepared on. Writing the row by SQL allows data that insert_events could not be handed
    // as an event, such as a bare string or an array.
    auto s = c->prepare(
        "INSERT INTO events(bucketrow, starttime, endtime, data) VALUES ((SELECT id FROM buckets WHERE name = ?1), ?2, "
        "?3, ?4)");
    ASSERT_TRUE(s.has_value());
    s->bind(1, std::string_view(bucket_id));
    s->bind(2, start);
    s->bind(3, end);
    s->bind(4, std::string_view(data));
    ASSERT_TRUE(s->run().has_value());
    }
    c.reset();
    ds.emplace(Datastore::open(path));
  }

  TempDir dir;
  std::string path;
  std::optional<Datastore> ds;
};

TEST_F(Export, JsonDocumentBytes) {
  fill_fixture();
  std::optional<std::string> name;
  std::string doc = json("b", &name);
  // Members of data come out sorted by name, not in the order they were given. The metadata end is
  // the latest end of an event, not the end of the latest start: 12:00:00.250 minus 1.5 s gives
  // 11:59:58.750, which is still after 11:00:01.5 and 10:01:00.
  EXPECT_EQ(doc,
            "{\"buckets\":{\"b\":{\"client\":\"test-client\",\"created\":\"2024-01-01T00:00:00Z\",\"data\":{},"
            "\"hostname\":\"host\",\"id\":\"b\",\"last_updated\":null,"
            "\"metadata\":{\"end\":\"2024-01-01T11:59:58.750Z\",\"start\":\"2024-01-01T10:00:00Z\"},"
            "\"type\":\"test\",\"events\":["
            "{\"id\":3,\"timestamp\":\"2024-01-01T12:00:00.250Z\",\"duration\":-1.5,"
            "\"data\":{\"app\":\"x\",\"title\":\"Grüße, 日本\"}},"
            "{\"id\":2,\"timestamp\":\"2024-01-01T11:00:00Z\",\"duration\":1.5,"
            "\"data\":{\"app\":\"vim\",\"n\":3.5,\"o\":{\"k\":[1,null]},\"ok\":true,\"title\":\"line1\\nline2\"}},"
            "{\"id\":1,\"timestamp\":\"2024-01-01T10:00:00Z\",\"duration\":60.0,"
            "\"data\":{\"app\":\"=SUM(A1)\",\"title\":\"say \\\"hi\\\"\"}}]}}}");
  EXPECT_EQ(name, std::optional<std::string>("b"));
}

TEST_F(Export, CsvBytes) {
  fill_fixture();
  // Columns appear in the order their names are first met, reading newest first: app and title
  // come from event 3, then n, o and ok from event 2. Events without a member leave its cell
  // empty, and a line break inside a quoted cell stays a bare newline while rows end in CRLF.
  EXPECT_EQ(csv("b"),
            "id,timestamp,duration,app,title,n,o,ok\r\n"
            "3,2024-01-01T12:00:00.250+00:00,'-1.500000000,x,\"Grüße, 日本\",,,\r\n"
            "2,2024-01-01T11:00:00+00:00,1.500000000,vim,\"line1\nline2\",3.5,\"{\"\"k\"\":[1,null]}\",true\r\n"
            "1,2024-01-01T10:00:00+00:00,60.000000000,'=SUM(A1),\"say \"\"hi\"\"\",,,\r\n");
}

TEST_F(Export, JsonBucketSelectionAndName) {
  // No buckets, then one, then two: the name is given only for a single bucket.
  std::optional<std::string> name = "unset";
  // The name starts out as "unset", so the check below proves that the export reported no name and
  // did not merely leave the old value.
  EXPECT_EQ(json(std::nullopt, &name), "{\"buckets\":{}}");
  EXPECT_EQ(name, std::nullopt);

  ok(ds->create_bucket(fixed_bucket("solo")));
  std::string one = json(std::nullopt, &name);
  EXPECT_EQ(name, std::optional<std::string>("solo"));
  EXPECT_TRUE(one.ends_with(",\"type\":\"test\",\"events\":[]}}}")) << one;

  ok(ds->create_bucket(fixed_bucket("a")));
  ok(ds->insert_events("a", {event("2024-01-01T10:00:00Z", 1)}));
  std::string both = json(std::nullopt, &name);
  EXPECT_EQ(name, std::nullopt);
  auto parsed = tm_models::BucketsExport::deserialize(both);
  ASSERT_TRUE(parsed.has_value()) << both;
  ASSERT_EQ(parsed->buckets.size(), 2u);
  // Buckets are ordered by id and not by creation, since solo was created before a.
  EXPECT_LT(both.find("\"a\":{"), both.find("\"solo\":{"));
  EXPECT_EQ(parsed->buckets.at("a").events->parsed().size(), 1u);
  EXPECT_EQ(parsed->buckets.at("solo").events->parsed().size(), 0u);

  // One bucket asked for among two: only it, and its name.
  std::string only = json("solo", &name);
  EXPECT_EQ(name, std::optional<std::string>("solo"));
  // The bucket a holds an event, so its key would be seen here if the selection let it through.
  EXPECT_EQ(only.find("\"a\":{"), std::string::npos);
}

// Both exports refuse an unknown id with NoSuchBucket. This differs from an export of all buckets
// from an empty datastore, which succeeds with an empty document.
TEST_F(Export, UnknownBucket) {
  auto j = ds->export_json("nope", staging());
  ASSERT_FALSE(j.has_value());
  EXPECT_EQ(j.error().kind, DatastoreError::Kind::NoSuchBucket);
  auto c = ds->export_csv("nope", {}, {}, {}, staging());
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(c.error().kind, DatastoreError::Kind::NoSuchBucket);
}

TEST_F(Export, CsvWindowAndLimit) {
  ok(ds->create_bucket(fixed_bucket("b")));
  ok(ds->insert_events("b", {event("2024-01-01T10:00:00Z", 3600, Json::object({{"k", "early"}})),
                             event("2024-01-01T12:00:00Z", 60, Json::object({{"k", "late"}}))}));
  const std::string header = "id,timestamp,duration,k\r\n";
  // Both edges of the window are inclusive, and events are cut to it. The early event runs from
  // 10:00 to 11:00, so a window from 10:30 leaves it 1800 s, and one from 11:00 leaves it zero
  // length at 11:00. A limit of 1 keeps the newest event. Columns come only from the rows that are
  // exported, so with no rows the header has just the three fixed names.
  struct Case {
    const char* start;
    const char* end;
    std::optional<std::uint64_t> limit;
    std::string want;
  } cases[] = {
      // Clipped at the start of the window; the late event touches its end.
      {"2024-01-01T10:30:00Z", "2024-01-01T12:00:00Z", {},
       header + "2,2024-01-01T12:00:00+00:00,0.000000000,late\r\n1,2024-01-01T10:30:00+00:00,1800.000000000,early\r\n"},
      // An event ending exactly at the window's start.
      {"2024-01-01T11:00:00Z", "2024-01-01T11:30:00Z", {}, header + "1,2024-01-01T11:00:00+00:00,0.000000000,early\r\n"},
      {nullptr, nullptr, 1, header + "2,2024-01-01T12:00:00+00:00,60.000000000,late\r\n"},
      {nullptr, nullptr, 0, "id,timestamp,duration\r\n"},
      {"2024-01-01T12:30:00Z", "2024-01-01T13:00:00Z", {}, "id,timestamp,duration\r\n"},
  };
  for (const auto& c : cases) {
    // A null bound in the table stays an empty optional, meaning no bound on that side.
    std::optional<tm_models::Instant> s, e;
    if (c.start) s = at(c.start);
    if (c.end) e = at(c.end);
    // The 99 is only a label in the failure message for cases without a limit.
    EXPECT_EQ(csv("b", s, e, c.limit), c.want) << (c.start ? c.start : "-") << " limit " << c.limit.value_or(99);
  }

  ScopedCapture cap;
  // A window that ends before it starts is not an error: the export gives a header without rows
  // and logs the matter once.
  EXPECT_EQ(csv("b", at("2024-01-01T12:00:00Z"), at("2024-01-01T10:00:00Z")), "id,timestamp,duration\r\n");
  EXPECT_EQ(cap.sink().count("before its start", "tm_datastore::export"), 1u);
}

TEST_F(Export, CsvHeaderNames) {
  ok(ds->create_bucket(fixed_bucket("b")));
  // The newest event has data.id and id: data.id keeps its name, id is pushed past it.
  ok(ds->insert_events("b", {event("2024-01-01T10:00:00Z", 1, Json::object({{"id", "old"}, {"app", "a"}})),
                             event("2024-01-01T11:00:00Z", 1, Json::object({{"data.id", "x"}, {"id", "y"}}))}));
  // Renaming touches the header only. Cells are still looked up by the original key, so the older
  // event's id value "old" lands under data.data.id, and its data.id cell is empty.
  EXPECT_EQ(csv("b"),
            "id,timestamp,duration,data.id,data.data.id,app\r\n"
            "2,2024-01-01T11:00:00+00:00,1.000000000,x,y,\r\n"
            "1,2024-01-01T10:00:00+00:00,1.000000000,,old,a\r\n");
}

TEST_F(Export, CsvColumnLimit) {
  // 32 distinct names are the most that get columns of their own; with 33 the whole data goes into
  // a single column.
  for (int n : {32, 33}) {
    std::string id = "b" + std::to_string(n);
    ok(ds->create_bucket(fixed_bucket(id)));
    // Names spread over two events, so the pass must read on past the first row.
    Json newer = Json::object(), older = Json::object();
    // The newer event takes k00 to k19 and the older one the rest, so the limit is passed only
    // once the second row has been read. Two-digit names make the sorted order equal the numeric
    // one.
    for (int i = 0; i < n; ++i) (i < 20 ? newer : older)[fmt::format("k{:02}", i)] = i;
    ok(ds->insert_events(id, {event("2024-01-01T10:00:00Z", 1, older), event("2024-01-01T11:00:00Z", 1, newer)}));
    std::string out = csv(id);
    std::string header = out.substr(0, out.find("\r\n"));
    if (n == 32) {
      std::string want = "id,timestamp,duration";
      for (int i = 0; i < 32; ++i) want += fmt::format(",k{:02}", i);
      EXPECT_EQ(header, want);
    } else {
      EXPECT_EQ(header, "id,timestamp,duration,data");
      // Ids 3 and 4: the 32-name bucket took 1 and 2.
      std::string line2 = out.substr(out.find("\r\n") + 2);
      EXPECT_TRUE(line2.starts_with("4,2024-01-01T11:00:00+00:00,1.000000000,\"{\"\"k00\"\":0,")) << line2;
    }
  }
}

TEST_F(Export, CsvRowsTheMemberScanLeavesToTheReader) {
  ok(ds->create_bucket(fixed_bucket("b")));
  std::string open(40, '['), close(40, ']');
  // The time columns hold nanoseconds since 1970, so the row starting at 1000 * s is exported as
  // 00:16:40 on the first day.
  constexpr std::int64_t s = 1'000'000'000;
  // An escaped member name, an underflowing number, deep nesting, and a plain row.
  insert_raw_row("b", 1000 * s, 1001 * s, R"({"k":"v","q\"":"x"})");
  // This number is smaller than the smallest double and is read as zero, so its cell becomes 0.0
  // and not the stored text.
  insert_raw_row("b", 2000 * s, 2001 * s, R"({"k":1e-400})");
  insert_raw_row("b", 3000 * s, 3001 * s, "{\"k\":" + open + "\"d\"" + close + "}");
  insert_raw_row("b", 4000 * s, 4001 * s, R"({"k":-3})");
  // Column names are escaped like cells: the name q" is wrapped in quotes and its own quote is
  // doubled. It comes second because only the oldest row, read last, has it.
  EXPECT_EQ(csv("b"),
            "id,timestamp,duration,k,\"q\"\"\"\r\n"
            "4,1970-01-01T01:06:40+00:00,1.000000000,'-3,\r\n"
            "3,1970-01-01T00:50:00+00:00,1.000000000,\"" + open + "\"\"d\"\"" + close + "\",\r\n"
            "2,1970-01-01T00:33:20+00:00,1.000000000,0.0,\r\n"
            "1,1970-01-01T00:16:40+00:00,1.000000000,v,x\r\n");
}

TEST_F(Export, RowsThatAreNotEventsAreLeftOut) {
  ok(ds->create_bucket(fixed_bucket("b")));
  ok(ds->insert_events("b", {event("2024-01-01T10:00:00Z", 1, Json::object({{"k", 1}}))}));
  // Newer than the good row, so both passes meet it first.
  insert_raw_row("b", 1'800'000'000'000'000'000, 1'800'000'000'000'000'001, "[\"not an object\"]");
  // Capturing starts after the raw insert has reopened the datastore, so only lines from the
  // exports below are counted.
  ScopedCapture cap;
  std::string doc = json("b");
  auto parsed = tm_models::BucketsExport::deserialize(doc);
  ASSERT_TRUE(parsed.has_value()) << doc;
  EXPECT_EQ(parsed->buckets.at("b").events->parsed().size(), 1u);
  EXPECT_EQ(csv("b"), "id,timestamp,duration,k\r\n1,2024-01-01T10:00:00+00:00,1.000000000,1\r\n");
  // One line comes from the JSON export and one from the CSV export. The bad row costs only
  // itself; the good event is still exported by both.
  EXPECT_EQ(cap.sink().count("Corrupt event in bucket b:", "tm_datastore::export"), 2u);
}

TEST_F(Export, ALongTextRowIsLoggedByItsLengthNotWhole) {
  ok(ds->create_bucket(fixed_bucket("b")));
  std::string secret = "\"" + std::string(500, 's') + "\"";
  // The two raw rows start at 0 and 2, so the short text is the newer one and is logged first.
  insert_raw_row("b", 0, 1, secret);
  insert_raw_row("b", 2, 3, "\"short\"");
  ScopedCapture cap;
  EXPECT_EQ(csv("b"), "id,timestamp,duration\r\n");
  auto lines = cap.sink().lines();
  std::vector<std::string> corrupt;
  for (const auto& l : lines)
    if (l.message.starts_with("Corrupt event in bucket b: ")) corrupt.push_back(l.message);
  ASSERT_EQ(corrupt.size(), 2u);
  EXPECT_TRUE(corrupt[0].ends_with("invalid type: string \"short\", expected a map")) << corrupt[0];
  // Text of 500 bytes is cut to its first 64, followed by its full length, which keeps large or
  // private row contents out of the log.
  EXPECT_TRUE(corrupt[1].ends_with("invalid type: string \"" + std::string(64, 's') + "\"... (500 bytes), expected a map"))
      << corrupt[1];
}

TEST_F(Export, LargeBucketStreamsWhole) {
  ok(ds->create_bucket(fixed_bucket("b")));
  std::vector<tm_models::Event> events;
  for (int i = 0; i < 3000; ++i) {
    auto e = event("2024-01-01T00:00:00Z", 1, Json::object({{"i", i}, {"pad", std::string(20, 'p')}}));
    // Each event starts one second after the one before, which makes the newest-first order
    // unambiguous.
    e.timestamp = *e.timestamp.checked_add(tm_models::Span::seconds(i));
    events.push_back(std::move(e));
  }
  ok(ds->insert_events("b", events));
  std::string doc = json("b");
  // Makes sure the document is well over 24576 bytes, since a short one would not show that long
  // output arrives complete.
  ASSERT_GT(doc.size(), 3 * 8192u);
  auto parsed = tm_models::BucketsExport::deserialize(doc);
  ASSERT_TRUE(parsed.has_value());
  auto got = parsed->buckets.at("b").events->parsed();
  ASSERT_EQ(got.size(), 3000u);
  // The event inserted last is the newest and so comes first.
  EXPECT_EQ(got.front()->data["i"], 2999);
  EXPECT_EQ(got.back()->data["i"], 0);

  std::string out = csv("b");
  std::size_t lines = 0;
  // No cell here contains CRLF, so each match ends one row: 3000 events and the header give 3001.
  for (std::size_t at = out.find("\r\n"); at != std::string::npos; at = out.find("\r\n", at + 2)) ++lines;
  EXPECT_EQ(lines, 3001u);
  // The final row is the oldest event, where i is 0. Finding it whole at the very end shows that
  // the tail of the output was written.
  EXPECT_TRUE(out.ends_with(",1.000000000,0," + std::string(20, 'p') + "\r\n"));
}

TEST_F(Export, WriteFailures) {
  ok(ds->create_bucket(fixed_bucket("small")));
  ok(ds->create_bucket(fixed_bucket("big")));
  std::vector<tm_models::Event> events;
  for (int i = 0; i < 400; ++i) events.push_back(event("2024-01-01T10:00:00Z", 1, Json::object({{"i", i}})));
  ok(ds->insert_events("big", events));
  // Each case gets a newly opened file, because the export takes the one it is given. Writes to
  // /dev/full fail with ENOSPC although opening it succeeds.
  auto full = [] {
    int fd = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
    if (fd < 0) throw std::runtime_error("no /dev/full");
    return StagingFile::adopt(fd);
  };
  // The JSON export words its error by the step that failed: a small document waits in the buffer
  // until the flush, while 400 events overflow it and fail in a write. The CSV export uses one
  // wording for both.
  struct Case {
    const char* bucket;
    bool as_csv;
    std::string want;
  } cases[] = {
      // Under one buffer: only the final flush meets the full device.
      {"small", false, "Failed to flush export: "},
      {"big", false, "Failed to write export: "},
      {"small", true, "Failed to write CSV export: "},
      {"big", true, "Failed to write CSV export: "},
  };
  for (const auto& c : cases) {
    DatastoreError err;
    if (c.as_csv) {
      auto r = ds->export_csv(c.bucket, {}, {}, {}, full());
      ASSERT_FALSE(r.has_value());
      err = r.error();
    } else {
      auto r = ds->export_json(std::string(c.bucket), full());
      ASSERT_FALSE(r.has_value());
      err = r.error();
    }
    EXPECT_EQ(err.kind, DatastoreError::Kind::InternalError);
    // The message must end with the system's own text for ENOSPC, so the cause of the failure is
    // not lost on the way through the handle.
    EXPECT_EQ(err.text, c.want + std::error_code(ENOSPC, std::generic_category()).message()) << c.bucket;
  }
  // The datastore goes on serving.
  EXPECT_EQ(ok(ds->get_event_count("big", {}, {})), 400);
}

}  // namespace
}  // namespace tm_datastore
