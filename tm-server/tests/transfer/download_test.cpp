// The download plumbing in process: the staged body, failures answered
// before any status, a reader that goes away, the file-name header and the
// bound.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include <unistd.h>

#include "tm_platform/log.hpp"
#include "tm_platform/staging_file.hpp"
#include "tm_server/endpoints/download.hpp"
#include "tm_testsupport/env_var.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tm_server::endpoints;

// Points staging files at a folder of the test's own, so that any file left
// open can be found among this process's descriptors.
struct StagingFolder {
  StagingFolder() {
    std::string t = (fs::temp_directory_path() / "tm-download-test-XXXXXX").string();
    path = ::mkdtemp(t.data());
    tmpdir.emplace("TMPDIR", path);
  }
  ~StagingFolder() {
    tmpdir.reset();
    fs::remove_all(path);
  }
  // Descriptors of this process that point into the folder.
  std::size_t open_files() const {
    std::size_t n = 0;
    for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
      std::error_code ec;
      auto target = fs::read_symlink(e.path(), ec);
      if (!ec && target.string().starts_with(path)) ++n;
    }
    return n;
  }
  std::string path;
  std::optional<tm_testsupport::EnvVar> tmpdir;
};

DownloadMessages messages() {
  return {"Failed to create export staging file: {}", "Export stream failed: {}",
          "Failed to rewind export staging file: {}"};
}

DownloadJob job_writing(std::string doc, DownloadSlots& slots) {
  DownloadJob j;
  j.content_type = "application/json";
  j.content_disposition = attachment_disposition("tm-buckets-export.json");
  j.stage = [doc](tm_platform::StagingFile f) -> tm_datastore::Result<tm_platform::StagingFile> {
    if (auto ec = f.write_all(doc)) return std::unexpected(tm_datastore::DatastoreError::internal(ec.message()));
    return f;
  };
  j.messages = messages();
  j.slot = slots.take();
  return j;
}

// Reads the body to its end; nullopt when it ended with an error.
std::optional<std::string> read_all(BodyStream& s) {
  std::string out;
  char buf[4096];
  for (;;) {
    auto n = s.read(buf);
    if (!n) return std::nullopt;
    if (*n == 0) return out;
    out.append(buf, *n);
  }
}

std::string document(std::size_t n) {
  std::string d;
  for (std::size_t i = 0; d.size() < n; ++i) d += std::to_string(i) + ",";
  return d;
}

TEST(Download, SendsTheWholeStagedDocumentWithItsLengthAndLeavesNoStagingFile) {
  StagingFolder dir;
  DownloadSlots slots(2);
  for (std::size_t size : {std::size_t{0}, std::size_t{10}, std::size_t{8192}, std::size_t{300000}}) {
    auto doc = document(size);
    auto job = job_writing(doc, slots);
    const auto caller = std::this_thread::get_id();
    bool staged_here = false;
    job.stage = [inner = std::move(job.stage), caller, &staged_here](tm_platform::StagingFile f) {
      staged_here = std::this_thread::get_id() == caller;
      return inner(std::move(f));
    };
    auto out = staged_download(std::move(job));
    // The document was written before the reply was made.
    EXPECT_TRUE(staged_here);
    ASSERT_EQ(out.kind(), Outcome::Kind::Success);
    auto& r = out.response();
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.headers.get("Content-Type"), "application/json");
    EXPECT_EQ(r.headers.get("Content-Disposition"), "attachment; filename=\"tm-buckets-export.json\"");
    EXPECT_EQ(r.stream_length, std::optional<std::uint64_t>(doc.size()));
    ASSERT_TRUE(r.stream);
    EXPECT_EQ(slots.in_use(), 1u) << "the body holds the download's place";
    auto body = read_all(*r.stream);
    ASSERT_TRUE(body) << size;
    EXPECT_EQ(*body, doc);
    r.stream.reset();
    EXPECT_EQ(slots.in_use(), 0u);
    EXPECT_EQ(dir.open_files(), 0u);
    EXPECT_TRUE(fs::is_empty(dir.path));
  }
}

// Nothing is answered before the document is whole, so a failure is told as
// what it is: a JSON error with the reason, never a 200 with a cut-off body.
TEST(Download, AFailureIsAnsweredWithItsReasonInPlaceOfTheDocument) {
  StagingFolder dir;
  DownloadSlots slots(1);
  tm_platform::log::ScopedCapture capture;
  struct Case {
    tm_datastore::DatastoreError error;
    int status;
    std::string message, logged;
  } cases[] = {
      {tm_datastore::DatastoreError::internal("Failed to write export: No space left on device"), 500,
       "Failed to write export: No space left on device",
       "Export stream failed: InternalError(\"Failed to write export: No space left on device\")"},
      {tm_datastore::DatastoreError::no_such_bucket("gone"), 404, "The requested bucket 'gone' does not exist",
       "Export stream failed: NoSuchBucket(\"gone\")"},
  };
  for (const auto& c : cases) {
    auto j = job_writing("", slots);
    j.stage = [&c](tm_platform::StagingFile f) -> tm_datastore::Result<tm_platform::StagingFile> {
      (void)f.write_all("{\"half\":");  // written, then the export fails: none of it may reach the client
      return std::unexpected(c.error);
    };
    auto out = staged_download(std::move(j));
    ASSERT_EQ(out.kind(), Outcome::Kind::Success);
    EXPECT_EQ(out.response().status, c.status);
    EXPECT_EQ(out.response().body, R"({"message":")" + c.message + R"("})");
    EXPECT_FALSE(out.response().headers.contains("Content-Disposition"));
    EXPECT_EQ(capture.sink().count(c.logged, "tm_server::endpoints::util"), 1u);
    EXPECT_EQ(slots.in_use(), 0u);
    EXPECT_EQ(dir.open_files(), 0u);
  }

  // A staging file that cannot be created: 500 with the system's reason.
  ::setenv("TMPDIR", (dir.path + "/missing").c_str(), 1);
  auto j = job_writing("x", slots);
  j.staging_folder = tm_platform::staging_folder();
  auto out = staged_download(std::move(j));
  ASSERT_EQ(out.kind(), Outcome::Kind::Success);
  EXPECT_EQ(out.response().status, 500);
  EXPECT_EQ(out.response().body,
            R"j({"message":"Failed to create export staging file: No such file or directory (os error 2)"})j");
  EXPECT_EQ(capture.sink().count("Failed to create export staging file: No such file or directory (os error 2)",
                                 "tm_server::endpoints::util"),
            1u);
  EXPECT_EQ(slots.in_use(), 0u);
}

// A client that goes away mid-body: the server drops the body, and with it
// go the staging file and the download's place.
TEST(Download, AnAbandonedBodyLetsGoOfTheFileAndThePlace) {
  StagingFolder dir;
  DownloadSlots slots(1);
  auto out = staged_download(job_writing(document(4u << 20), slots));
  ASSERT_EQ(out.kind(), Outcome::Kind::Success);
  char buf[4096];
  auto n = out.response().stream->read(buf);
  ASSERT_TRUE(n);
  EXPECT_GT(*n, 0u);
  EXPECT_EQ(dir.open_files(), 1u);
  EXPECT_EQ(slots.in_use(), 1u);
  out.response().stream.reset();  // as the server does when the client is gone
  EXPECT_EQ(dir.open_files(), 0u);
  EXPECT_EQ(slots.in_use(), 0u);
}

TEST(Download, SlotsBoundDownloadsInFlightAndMoreWaitForAPlace) {
  DownloadSlots slots(2);
  auto a = slots.take();
  auto b = slots.take();
  EXPECT_EQ(slots.in_use(), 2u);
  std::atomic<bool> released{false};
  std::atomic<bool> taken_early{false};
  std::jthread third([&] {
    auto c = slots.take();
    taken_early = !released.load();
    auto moved = std::move(c);
    EXPECT_EQ(slots.in_use(), 2u);
  });
  released = true;
  a.release();
  a.release();  // once only
  third.join();
  EXPECT_FALSE(taken_early.load()) << "a third place was taken while two were held";
  EXPECT_EQ(slots.in_use(), 1u);
  EXPECT_GT(DownloadSlots::exports().capacity(), 0u);
}

TEST(SanitizeHeaderFilename, ReplacesWhatWouldBreakTheHeader) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"tm-bucket-export_tm-watcher-window.json", "tm-bucket-export_tm-watcher-window.json"},
      {"a\"b;c\\d", "a_b_c_d"},
      {"tm-bucket-export_../../x.json", "tm-bucket-export_.._.._x.json"},  // no path
      {"/abs/dir/", "_abs_dir_"},
      {std::string("t\tn\nr\rz\0e", 9), "t_n_r_z_e"},
      {"del\x7f", "del_"},
      {"c1\xC2\x85" "end", "c1_end"},         // U+0085, a C1 control
      {"\xC2\xA0nbsp", "\xC2\xA0nbsp"},        // U+00A0 is kept
      {"caf\xC3\xA9-\xE6\x97\xA5-\xF0\x9F\x98\x80", "caf\xC3\xA9-\xE6\x97\xA5-\xF0\x9F\x98\x80"},
      {"bad\xFFutf8\xC3", "bad_utf8_"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(sanitize_header_filename(c.in), c.out) << c.in;
  EXPECT_EQ(attachment_disposition("x;y.csv"), "attachment; filename=\"x_y.csv\"");
}

}  // namespace
