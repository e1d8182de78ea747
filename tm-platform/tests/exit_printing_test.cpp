/*
 * Runs exit_printing in child processes and checks the exit code and standard error, where the
 * usage text must not appear.
 */
#include "tm_platform/exit_printing.hpp"

#include <gtest/gtest.h>

namespace tm_platform {
namespace {

TEST(ExitPrinting, WritesTheErrorTextAndExitsWithTheCode) {
  EXPECT_EXIT(exit_printing("", "error: unexpected argument\n", 2), testing::ExitedWithCode(2),
              "^error: unexpected argument\n$");
  EXPECT_EXIT(exit_printing("usage text\n", "", 0), testing::ExitedWithCode(0), "^$");
}

}  // namespace
}  // namespace tm_platform
