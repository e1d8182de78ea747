/*
 * Checks the lock that lets one client of a given name, host and port run at a time. lock_name
 * turns those three into a single file name, and SingleInstance::acquire takes a lock on that file
 * under timora/client_locks in the data folder. The returned object holds the lock until it is
 * destroyed, while the file itself stays. The fixture moves XDG_DATA_HOME into a temporary folder,
 * which every test that acquires a lock depends on.
 */
#include "tm_client/single_instance.hpp"

#include <gtest/gtest.h>

#include "tm_platform/log.hpp"
#include "tm_testsupport/env_var.hpp"
#include "tm_testsupport/temp_dir.hpp"

namespace tm_client {
namespace {

using tm_testsupport::EnvVar;
using tm_testsupport::TempDir;

// XDG_DATA_HOME names a "data" folder the fixture does not create, so acquire has to make the
// whole path. xdg_ uses home_, which must stay declared first.
class SingleInstanceTest : public ::testing::Test {
 protected:
  TempDir home_{"tm-client-lock"};
  EnvVar xdg_{"XDG_DATA_HOME", home_.path() + "/data"};
};

TEST(LockName, OneFileNameWithLocalhostAsLoopback) {
  EXPECT_EQ(lock_name("tm-sync", "LocalHost", 5600), "tm-sync-at-127.0.0.1-on-5600");
  EXPECT_EQ(lock_name("tm-sync", "localhost", 5600), lock_name("tm-sync", "127.0.0.1", 5600));
  EXPECT_EQ(lock_name("tm-sync", "[::1]", 5666), "tm-sync-at-[::1]-on-5666");
  // Slashes become %2F so that the name cannot leave the lock folder, and % itself becomes %25.
  EXPECT_EQ(lock_name("a/b", "../x%y", 1), "a%2Fb-at-..%2Fx%25y-on-1");
  // Escaping % keeps the names distinct: "b%2Fc" turns into "b%252Fc", while "b/c" turns into
  // "b%2Fc".
  EXPECT_NE(lock_name("a", "b%2Fc", 1), lock_name("a", "b/c", 1));
}

TEST_F(SingleInstanceTest, SecondHolderIsRefusedUntilTheFirstEnds) {
  // Must be in place before the first acquire, whose log line with the path is counted below.
  tm_platform::log::ScopedCapture capture(tm_platform::log::Level::Debug, "tm_client::single_instance");
  const std::string name = "tm-sync-at-127.0.0.1-on-5600";
  const auto path = std::filesystem::path(home_.path()) / "data/timora/client_locks" / name;
  {
    // Held until the inner block closes; the refusals below depend on it being alive.
    auto first = SingleInstance::acquire(name);
    ASSERT_TRUE(first) << first.error().to_string();
    EXPECT_EQ(first->path(), path);
    EXPECT_EQ(capture.sink().count("SingleInstance lockfile: \"" + path.string() + "\""), 1u);

    auto second = SingleInstance::acquire(name);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().kind(), SingleInstanceError::Kind::AlreadyRunning);
    EXPECT_EQ(second.error().to_string(), "Another instance is already running");
    EXPECT_EQ(capture.sink().count("Another instance is already running"), 1u);

    // Another name, host or port never meets it.
    EXPECT_TRUE(SingleInstance::acquire("tm-sync-at-127.0.0.1-on-5601"));
    EXPECT_TRUE(SingleInstance::acquire("tm-notify-at-127.0.0.1-on-5600"));
  }
  EXPECT_TRUE(std::filesystem::exists(path)) << "the lock file stays";
  // The first holder is gone, so the same name can be taken again although its file still exists.
  auto third = SingleInstance::acquire(name);
  EXPECT_TRUE(third) << third.error().to_string();
}

// The lock counts, not the file: one left behind by a crashed program must not block the next
// start.
TEST_F(SingleInstanceTest, LeftoverFileDoesNotBlock) {
  home_.write("data/timora/client_locks/left-at-127.0.0.1-on-1", "");
  EXPECT_TRUE(SingleInstance::acquire("left-at-127.0.0.1-on-1"));
}

TEST_F(SingleInstanceTest, NamesThatAreNotOneFileNameFailWithIo) {
  // A name must be one plain file name inside the lock folder. These would point to a subfolder,
  // the parent or the folder itself, and give an Io error instead of a lock.
  for (const char* name : {"a/b", "..", "", "."}) {
    auto r = SingleInstance::acquire(name);
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error().kind(), SingleInstanceError::Kind::Io) << name;
    EXPECT_EQ(r.error().to_string().rfind("IO error: ", 0), 0u);
  }
}

TEST_F(SingleInstanceTest, FolderErrors) {
  {
    // With both XDG_DATA_HOME and HOME unset there is nothing to derive the data folder from.
    EnvVar none("XDG_DATA_HOME", std::nullopt);
    EnvVar no_home("HOME", std::nullopt);
    auto r = SingleInstance::acquire("x-at-h-on-1");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), SingleInstanceError::Kind::LockDirCreation);
    EXPECT_EQ(r.error().to_string(), "Failed to create lock directory");
  }
  // A plain file sits where the timora folder belongs, so client_locks cannot be created beneath
  // it.
  home_.write("data/timora", "a file where the folder should be");
  auto r = SingleInstance::acquire("x-at-h-on-1");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), SingleInstanceError::Kind::LockDirCreation);
}

}  // namespace
}  // namespace tm_client
