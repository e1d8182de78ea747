// The download plumbing in process: the streamed body, failures after the
// 200, a reader that goes away, the file-name header and the bound.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <string>
#include <thread>

#include <unistd.h>

#include "tm_platform/fatal.hpp"
#include "tm_platform/log.hpp"
#include "tm_platform/signals.hpp"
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
  return {"Failed to open export pipe: {}", "Failed to create export staging file: {}", "Export stream failed: {}",
          "Failed to rewind export staging file: {}", "Export stream copy failed: {}"};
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

// Waits (bounded) until every download thread has ended.
bool all_ended(const DownloadSlots& slots) {
  for (int i = 0; i < 1000 && slots.in_use() != 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return slots.in_use() == 0;
}

std::string document(std::size_t n) {
  std::string d;
  for (std::size_t i = 0; d.size() < n; ++i) d += std::to_string(i) + ",";
  return d;
}

TEST(Download, StreamsTheWholeDocumentAndLeavesNoStagingFile) {
  StagingFolder dir;
  DownloadSlots slots(2);
  DownloadThreads threads;
  for (std::size_t size : {std::size_t{0}, std::size_t{10}, std::size_t{8192}, std::size_t{300000}}) {
    auto doc = document(size);
    auto out = start_download_stream(job_writing(doc, slots), threads);
    ASSERT_EQ(out.kind(), Outcome::Kind::Success);
    auto& r = out.response();
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.headers.get("Content-Type"), "application/json");
    EXPECT_EQ(r.headers.get("Content-Disposition"), "attachment; filename=\"tm-buckets-export.json\"");
    EXPECT_FALSE(r.headers.contains("Content-Length"));
    EXPECT_EQ(r.piece_size, 4096u);
    ASSERT_TRUE(r.stream);
    auto body = read_all(*r.stream);
    ASSERT_TRUE(body) << size;
    EXPECT_EQ(*body, doc);
    r.stream.reset();
    ASSERT_TRUE(all_ended(slots));
    EXPECT_EQ(dir.open_files(), 0u);
    EXPECT_TRUE(fs::is_empty(dir.path));
  }
}

TEST(Download, FailureAfterTheReplyEndsTheBodyWithAnError) {
  StagingFolder dir;
  DownloadSlots slots(1);
  DownloadThreads threads;
  tm_platform::log::ScopedCapture capture;
  auto j = job_writing("", slots);
  j.stage = [](tm_platform::StagingFile f) -> tm_datastore::Result<tm_platform::StagingFile> {
    (void)f.write_all("{\"half\":");  // written, then the export fails: none of it may reach the client
    return std::unexpected(tm_datastore::DatastoreError::no_such_bucket("gone"));
  };
  auto out = start_download_stream(std::move(j), threads);
  ASSERT_EQ(out.kind(), Outcome::Kind::Success);
  std::string got;
  char buf[64];
  std::expected<std::size_t, std::string> n;
  while ((n = out.response().stream->read(buf)) && *n > 0) got.append(buf, *n);
  EXPECT_FALSE(n.has_value());
  EXPECT_EQ(got, "");
  out.response().stream.reset();
  ASSERT_TRUE(all_ended(slots));
  EXPECT_EQ(capture.sink().count("Export stream failed: NoSuchBucket(\"gone\")", "tm_server::endpoints::util"), 1u);
  EXPECT_EQ(dir.open_files(), 0u);

  // A staging file that cannot be created: the same empty, failed body.
  ::setenv("TMPDIR", (dir.path + "/missing").c_str(), 1);
  auto out2 = start_download_stream(job_writing("x", slots), threads);
  ASSERT_EQ(out2.kind(), Outcome::Kind::Success);
  EXPECT_FALSE(read_all(*out2.response().stream));
  ASSERT_TRUE(all_ended(slots));
  EXPECT_EQ(capture.sink().count("Failed to create export staging file: No such file or directory (os error 2)",
                                 "tm_server::endpoints::util"),
            1u);
}

TEST(Download, AReaderThatGoesAwayEndsTheThreadAndTheStagingFile) {
  tm_platform::ignore_sigpipe();
  StagingFolder dir;
  DownloadSlots slots(1);
  DownloadThreads threads;
  tm_platform::log::ScopedCapture capture;
  // Far more than the pipe holds, so the thread is stuck writing.
  auto out = start_download_stream(job_writing(document(4u << 20), slots), threads);
  ASSERT_EQ(out.kind(), Outcome::Kind::Success);
  char buf[4096];
  auto n = out.response().stream->read(buf);
  ASSERT_TRUE(n);
  EXPECT_GT(*n, 0u);
  EXPECT_LE(*n, 4096u);
  EXPECT_EQ(dir.open_files(), 1u);  // the thread is still copying out of it
  out.response().stream.reset();  // as the server does when the client is gone
  ASSERT_TRUE(all_ended(slots));
  EXPECT_EQ(capture.sink().count("Export stream copy failed: Broken pipe (os error 32)", "tm_server::endpoints::util"),
            1u);
  EXPECT_EQ(dir.open_files(), 0u);
}

// The thread carries its OS name while it runs, and destroying the owner
// waits for it: the slot is free and no such thread is left right after.
TEST(Download, TheOwnerJoinsTheNamedThread) {
  StagingFolder dir;
  DownloadSlots slots(1);
  std::promise<void> go;
  std::promise<std::vector<std::string>> seen;
  {
    DownloadThreads threads;
    auto j = job_writing("", slots);
    j.stage = [&](tm_platform::StagingFile f) -> tm_datastore::Result<tm_platform::StagingFile> {
      seen.set_value(tm_platform::os_thread_names());
      go.get_future().wait();
      (void)f.write_all("done");
      return f;
    };
    auto out = start_download_stream(std::move(j), threads);
    ASSERT_EQ(out.kind(), Outcome::Kind::Success);
    auto names = seen.get_future().get();
    EXPECT_EQ(std::count(names.begin(), names.end(), "tm-download"), 1);
    go.set_value();
    EXPECT_EQ(read_all(*out.response().stream), "done");
    out.response().stream.reset();
  }
  EXPECT_EQ(slots.in_use(), 0u);
  auto names = tm_platform::os_thread_names();
  EXPECT_EQ(std::count(names.begin(), names.end(), "tm-download"), 0);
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
