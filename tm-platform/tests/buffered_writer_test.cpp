/*
 * Checks, through a pipe, when BufferedWriter passes bytes on and what it still holds after a
 * failure. Its calls return an error code, so EXPECT_FALSE means success.
 */
#include "tm_platform/buffered_writer.hpp"

#include <string>

#include <gtest/gtest.h>
#include <unistd.h>

namespace tm_platform {
namespace {

// Reads to end of file, so the write end must be closed first or read would block.
std::string drain(int fd) {
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  return out;
}

TEST(BufferedWriter, WritesOnlyWhenFullAndOnFlush) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  {
    BufferedWriter w(p[1], 8);
    EXPECT_FALSE(w.write("abc"));
    EXPECT_EQ(w.buffer(), "abc");
    EXPECT_FALSE(w.write("defgh"));  // reaches 8 bytes: written out
    EXPECT_TRUE(w.buffer().empty());
    EXPECT_FALSE(w.write("xy"));
    EXPECT_FALSE(w.flush());
  }
  ::close(p[1]);
  EXPECT_EQ(drain(p[0]), "abcdefghxy");
  ::close(p[0]);
}

TEST(BufferedWriter, ReportsWriteErrors) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  ::close(p[1]);
  BufferedWriter w(p[0], 4);  // the read end cannot be written
  auto ec = w.write("12345");
  EXPECT_TRUE(ec);
  // A failed write leaves the bytes in the buffer.
  EXPECT_EQ(w.buffer(), "12345");
  ::close(p[0]);
}

}  // namespace
}  // namespace tm_platform
