/*
 * Checks that shutting down the read side wakes a thread blocked in read while writes still work,
 * and that shutting down both sides makes writes fail.
 */
#include "tm_platform/socket_shutdown.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "tm_platform/signals.hpp"

namespace {

TEST(ShutdownSocket, ReadEndsAPendingReadAndBothFailsWrites) {
  tm_platform::ignore_sigpipe();
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  // Neither 0 (end of data) nor -1 (error), so a final 0 must come from the read.
  ssize_t got = -2;
  std::thread reader([&] {
    char c;
    got = ::read(sv[0], &c, 1);  // blocks until the shutdown
  });
  // Lets the reader block first, which is the case under test.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  tm_platform::shutdown_socket(sv[0], tm_platform::ShutdownHow::Read);
  reader.join();
  EXPECT_EQ(got, 0);
  // Read only: this end can still write.
  EXPECT_EQ(::write(sv[0], "x", 1), 1);
  tm_platform::shutdown_socket(sv[0], tm_platform::ShutdownHow::Both);
  errno = 0;
  EXPECT_EQ(::write(sv[0], "x", 1), -1);
  EXPECT_EQ(errno, EPIPE);
  tm_platform::shutdown_socket(-1, tm_platform::ShutdownHow::Both);  // ignored
  ::close(sv[0]);
  ::close(sv[1]);
}

}  // namespace
