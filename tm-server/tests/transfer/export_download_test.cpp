// The two export downloads over an in-memory datastore, with an exporter
// that records what it was asked for: the checks before the 200, the file
// names, the staged body and the bound on downloads in flight (beyond it
// a download waits for a place).
#include "resources_fixture.hpp"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "tm_models/timestamp.hpp"
#include "tm_server/endpoints/export_download.hpp"
#include "tm_testsupport/env_var.hpp"

namespace restest {
namespace {

using namespace tm_server::endpoints;

// Locked because a test may hand the same recorder to a download on another thread. An empty list
// at the end proves that no exporter ran.
struct Recorder {
  std::mutex mu;
  std::vector<std::string> calls;
  void add(std::string s) {
    std::lock_guard l(mu);
    calls.push_back(std::move(s));
  }
};

// Both functions hold the recorder by shared pointer, so it stays alive for as long as any copy of
// the exporter does.
DocumentExporter recording(std::shared_ptr<Recorder> rec) {
  DocumentExporter e;
  e.json = [rec](const tm_datastore::Datastore&, const std::optional<std::string>& id, tm_platform::StagingFile f)
      -> tm_datastore::Result<tm_platform::StagingFile> {
    // The same text goes into the call list and the staged file, so a reply's body alone shows
    // which arguments reached the exporter.
    std::string text = "json:" + id.value_or("(all)");
    rec->add(text);
    (void)f.write_all(text);
    return f;
  };
  e.csv = [rec](const tm_datastore::Datastore&, const std::string& id, std::optional<tm_models::Instant> start,
                std::optional<tm_models::Instant> end, std::optional<std::uint64_t> limit,
                tm_platform::StagingFile f) -> tm_datastore::Result<tm_platform::StagingFile> {
    // Absent values become a dash. A start of 2024-01-02, no end and a limit of 7 give
    // csv:ID:2024-01-02T00:00:00Z:-:7, where ID is the bucket's id.
    std::string text = "csv:" + id + ":" + (start ? tm_models::timestamp_text(*start) : "-") + ":" +
                       (end ? tm_models::timestamp_text(*end) : "-") + ":" +
                       (limit ? std::to_string(*limit) : "-");
    rec->add(text);
    (void)f.write_all(text);
    return f;
  };
  return e;
}

std::string body_of(Outcome& out) {
  EXPECT_EQ(out.kind(), Outcome::Kind::Success);
  std::string s;
  char buf[4096];
  for (;;) {
    auto n = out.response().stream->read(buf);
    EXPECT_TRUE(n);
    // EXPECT_TRUE does not stop the function, so a failed read has to leave the loop here before
    // its result is dereferenced.
    if (!n || *n == 0) break;
    s.append(buf, *n);
  }
  // Dropping the stream gives back the download's place, which downloads_ended waits for.
  out.response().stream.reset();
  return s;
}

// Polls for up to about ten seconds (1000 waits of 10 ms). The export slots are shared by the
// whole process, so a place still held by one test would upset the counts in the next.
bool downloads_ended() {
  for (int i = 0; i < 1000 && DownloadSlots::exports().in_use() != 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return DownloadSlots::exports().in_use() == 0;
}

struct ExportDownloads : ResourcesFixture {
  std::shared_ptr<Recorder> rec = std::make_shared<Recorder>();
  // Creates a download only to read its header and drops it without a reply, which must also give
  // its place back.
  std::string json_name(const std::optional<std::string>& id) {
    auto d = BucketsExportDownload::create(state->datastore, id, recording(rec));
    EXPECT_TRUE(d);
    return d ? d->content_disposition() : "";
  }
};

TEST_F(ExportDownloads, FileNamesFollowTheBucketCount) {
  // Without an id the name depends on the count: no buckets gives the plural name, exactly one
  // gives that bucket's name, and two give the plural again.
  EXPECT_EQ(json_name(std::nullopt), "attachment; filename=\"tm-buckets-export.json\"");
  make_bucket("x");
  EXPECT_EQ(json_name(std::nullopt), "attachment; filename=\"tm-bucket-export_x.json\"");
  EXPECT_EQ(json_name("x"), "attachment; filename=\"tm-bucket-export_x.json\"");
  make_bucket("y");
  EXPECT_EQ(json_name(std::nullopt), "attachment; filename=\"tm-buckets-export.json\"");
  EXPECT_TRUE(downloads_ended());
}

TEST_F(ExportDownloads, UnknownBucketIsAJsonErrorBeforeAnythingStarts) {
  auto j = BucketsExportDownload::create(state->datastore, std::string("nope"), recording(rec));
  ASSERT_FALSE(j);
  EXPECT_EQ(j.error().status, 404);
  EXPECT_EQ(j.error().message, "The requested bucket 'nope' does not exist");
  auto c = BucketEventsCsvDownload::create(state->datastore, "nope", std::nullopt, std::nullopt, std::nullopt,
                                           recording(rec));
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().status, 404);
  // Checked without waiting: the refusal leaves no place taken, and the exporter was not called.
  EXPECT_EQ(DownloadSlots::exports().in_use(), 0u);
  EXPECT_TRUE(rec->calls.empty());
}

TEST_F(ExportDownloads, StreamsWhatTheExporterWroteUnderTheRealId) {
  // The id as it is; only the header's file name is made safe.
  const std::string id = "we\"ird;id\\x";
  // The id in the body is empty, so the bucket is named by the decoded path: %22, %3B and %5C are
  // the quote, semicolon and backslash of the id above.
  auto r = call("POST", "/api/0/buckets/we%22ird%3Bid%5Cx", R"({"id":"","type":"t","client":"c","hostname":"h"})");
  ASSERT_EQ(r.status, 200) << r.body;
  auto j = BucketsExportDownload::create(state->datastore, id, recording(rec));
  ASSERT_TRUE(j);
  EXPECT_EQ(j->content_disposition(), "attachment; filename=\"tm-bucket-export_we_ird_id_x.json\"");
  // reply is called on an rvalue, so the download is used up by it and must not be touched
  // afterwards.
  auto out = std::move(*j).reply();
  EXPECT_EQ(out.response().headers.get("Content-Type"), "application/json");
  EXPECT_EQ(body_of(out), "json:" + id);

  auto start = tm_models::parse_timestamp("2024-01-02T00:00:00Z");
  auto c = BucketEventsCsvDownload::create(state->datastore, id, *start, std::nullopt, 7, recording(rec));
  ASSERT_TRUE(c);
  EXPECT_EQ(c->content_disposition(), "attachment; filename=\"tm-events-export-we_ird_id_x.csv\"");
  auto cout = std::move(*c).reply();
  EXPECT_EQ(cout.response().headers.get("Content-Type"), "text/csv");
  EXPECT_EQ(body_of(cout), "csv:" + id + ":2024-01-02T00:00:00Z:-:7");
  EXPECT_TRUE(downloads_ended());
}

TEST_F(ExportDownloads, BeyondTheBoundADownloadWaitsAndAStagingFileThatCannotBeMadeIs500) {
  make_bucket("b");
  std::vector<DownloadSlots::Slot> held;
  // Takes all the places on this thread, so the create call in the second thread has to block.
  for (std::size_t i = 0; i < DownloadSlots::exports().capacity(); ++i) held.push_back(DownloadSlots::exports().take());
  std::atomic<bool> released{false};
  std::atomic<bool> returned_early{false};
  std::jthread waiting([&] {
    auto j = BucketsExportDownload::create(state->datastore, std::string("b"), recording(rec));
    // Read right after create returns. False here means that the place was obtained before the
    // main thread had begun to let one go.
    returned_early = !released.load();
    EXPECT_TRUE(j.has_value());
  });
  // Every place is taken: the download can only go ahead once one is let go.
  released = true;
  // Must follow the store to released. The other way round, the waiting thread could finish in
  // between and be reported as early although it had waited properly.
  held.pop_back();
  waiting.join();
  EXPECT_FALSE(returned_early.load()) << "a download went ahead while every place was taken";
  held.clear();
  // The remaining places must be back before the next part, whose final check expects a count of
  // zero.
  ASSERT_TRUE(downloads_ended());

  // The lambda's scope confines the changed TMPDIR to this one create call.
  auto f = [&] {
    tm_testsupport::EnvVar tmpdir("TMPDIR", "/nonexistent-tm-staging");
    return BucketEventsCsvDownload::create(state->datastore, "b", std::nullopt, std::nullopt, std::nullopt,
                                           recording(rec));
  }();
  ASSERT_FALSE(f);
  // The staging file is made inside create, so the failure arrives as an error there and not from
  // a later reply.
  EXPECT_EQ(f.error().status, 500);
  EXPECT_EQ(f.error().message, "Failed to create CSV staging file: No such file or directory (os error 2)");
  EXPECT_EQ(DownloadSlots::exports().in_use(), 0u);
  // Covers the download that waited above as well: it was created but not replied to, so creating
  // alone does not run the exporter.
  EXPECT_TRUE(rec->calls.empty());
}

}  // namespace
}  // namespace restest
