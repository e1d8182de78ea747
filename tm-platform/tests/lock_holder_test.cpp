// Who holds a file's lock, read back from the kernel's lock table.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "tm_platform/file_lock.hpp"
#include "tm_platform/lock_holder.hpp"
#include "tm_platform/process_id.hpp"
#include "tm_testsupport/temp_dir.hpp"

namespace tm_platform {
namespace {

TEST(LockHolder, NamesTheProcessThatHoldsTheLockAndNothingElse) {
  tm_testsupport::TempDir dir("tm-lock-holder");
  dir.write("held", "");
  dir.write("free", "");
  auto lock = FileLock::open(dir.file("held"));
  ASSERT_TRUE(lock);
  // The lock stays held until the test ends, so it is in force for each lookup below.
  ASSERT_EQ(lock->try_lock(), true);
  auto holder = lock_holder(dir.file("held"));
  ASSERT_TRUE(holder);
  // The " (" after the number makes the match exact: process 12 cannot pass for 123.
  const std::string mine = fmt::format("process {} (", process_id());
  EXPECT_TRUE(holder->starts_with(mine)) << *holder;
  // At 17 characters this is longer than the 15 that Linux keeps as a process's comm name, so a
  // holder text built from comm would fail here.
  EXPECT_NE(holder->find("tm-platform-tests"), std::string::npos) << *holder;
  EXPECT_FALSE(lock_holder(dir.file("free")));
  EXPECT_FALSE(lock_holder(dir.file("missing")));
}

}  // namespace
}  // namespace tm_platform
