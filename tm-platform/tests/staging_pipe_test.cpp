/*
 * Checks two ways of passing bytes along: a staging file that never shows a name in its folder,
 * and a pipe between two threads. Both are written with write_all, whose result is an error code,
 * so false means success. Both are read in pieces until a read gives 0, the end of the data.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <thread>

#include <fcntl.h>
#include <unistd.h>

#include "tm_platform/pipe.hpp"
#include "tm_platform/signals.hpp"
#include "tm_platform/staging_file.hpp"

namespace {

namespace fs = std::filesystem;

struct Folder {
  Folder() {
    std::string t = (fs::temp_directory_path() / "tm-staging-test-XXXXXX").string();
    // mkdtemp writes the final name over the X's, so it needs the string's own writable buffer.
    path = ::mkdtemp(t.data());
  }
  ~Folder() { fs::remove_all(path); }
  bool empty() const { return fs::is_empty(path); }
  fs::path path;
};

TEST(StagingFile, HoldsWhatWasWrittenWithoutANameInTheFolder) {
  Folder dir;
  auto f = tm_platform::StagingFile::create(dir.path);
  ASSERT_TRUE(f) << f.error().message();
  EXPECT_TRUE(dir.empty());
  std::string doc(20000, 'x');
  // 20,003 bytes against a 4,096-byte buffer take at least five reads, so the pieces must join up
  // in order.
  doc += "end";
  ASSERT_FALSE(f->write_all(doc));
  // Writing leaves the position at the end; without this the first read would give 0.
  ASSERT_FALSE(f->rewind());
  std::string back;
  char buf[4096];
  for (;;) {
    auto n = f->read(buf);
    ASSERT_TRUE(n);
    if (*n == 0) break;
    back.append(buf, *n);
  }
  EXPECT_EQ(back, doc);
  // A second owner takes the same descriptor.
  auto moved = tm_platform::StagingFile::adopt(f->release());
  // release gives up the descriptor, which leaves one owner to close it.
  EXPECT_FALSE(f->is_open());
  EXPECT_TRUE(moved.is_open());
  EXPECT_FALSE(moved.close());
  EXPECT_FALSE(moved.is_open());
  EXPECT_TRUE(dir.empty());
}

TEST(StagingFile, MissingFolderFails) {
  auto f = tm_platform::StagingFile::create("/nonexistent-tm-folder/sub");
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().value(), ENOENT);
}

TEST(StagingFile, TwoFilesAreIndependent) {
  Folder dir;
  auto a = tm_platform::StagingFile::create(dir.path);
  auto b = tm_platform::StagingFile::create(dir.path);
  ASSERT_TRUE(a && b);
  ASSERT_FALSE(a->write_all("aaa"));
  ASSERT_FALSE(b->write_all("b"));
  ASSERT_FALSE(a->rewind());
  char buf[8];
  auto n = a->read(buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(buf, *n), "aaa");
}

TEST(Pipe, CarriesBytesAndEndsWhenTheWriteEndCloses) {
  auto p = tm_platform::make_pipe();
  ASSERT_TRUE(p);
  auto& [rd, wr] = *p;
  // More than the default pipe buffer, so the writer must wait for the reader.
  std::string doc(300000, 'q');
  std::thread writer([&] {
    EXPECT_FALSE(wr.write_all(doc));
    // This close is what makes the reader's loop end; without it the last read would wait forever.
    wr.close();
  });
  std::string back;
  char buf[4096];
  for (;;) {
    auto n = rd.read(buf);
    ASSERT_TRUE(n);
    if (*n == 0) break;
    back.append(buf, *n);
  }
  writer.join();
  EXPECT_EQ(back.size(), doc.size());
  EXPECT_EQ(back, doc);
}

TEST(Pipe, WriteFailsWithEpipeOnceTheReaderIsGone) {
  tm_platform::ignore_sigpipe();
  auto p = tm_platform::make_pipe();
  ASSERT_TRUE(p);
  auto& [rd, wr] = *p;
  // A pipe write fails with EPIPE only when no read end is left open.
  rd.close();
  auto ec = wr.write_all("data");
  EXPECT_EQ(ec.value(), EPIPE);
  // Both ends are close-on-exec.
  EXPECT_TRUE(::fcntl(wr.fd(), F_GETFD) & FD_CLOEXEC);
}

}  // namespace
