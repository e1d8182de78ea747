// File identity and real-path resolution with their errors, on a temporary folder.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "tm_platform/file_identity.hpp"
#include "tm_platform/file_read.hpp"
#include "tm_testsupport/temp_dir.hpp"

namespace tm_platform {
namespace {

namespace fs = std::filesystem;

TEST(FileIdentity, LinksAndReplacementsAreTold) {
  tm_testsupport::TempDir dir("tm-identity");
  fs::path a = dir.file("a"), b = dir.file("b"), link = dir.file("link");
  // The temporary stream closes at the end of the statement, so the file is complete before the
  // next line.
  std::ofstream(a) << "a";
  std::ofstream(b) << "b";
  fs::create_symlink(a, link);
  auto ia = file_identity(a, false);
  ASSERT_TRUE(ia);
  // The flag says whether to follow a symbolic link: true gives the target's identity, false that
  // of the link itself.
  EXPECT_EQ(file_identity(link, true), ia);
  EXPECT_NE(file_identity(link, false), ia);
  EXPECT_NE(file_identity(b, false), ia);
  fs::rename(b, a);  // same name, another file
  // ia was taken before the rename, so this compares the old file with the one that took over its
  // name.
  EXPECT_NE(file_identity(a, false), ia);
  auto missing = file_identity(dir.file("none"), false);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().value(), ENOENT);
}

TEST(FileIdentity, RealPathFollowsLinksOrSaysWhy) {
  tm_testsupport::TempDir dir("tm-realpath");
  fs::path target = dir.file("t");
  std::ofstream(target) << "x";
  fs::create_symlink(target, dir.file("l"));
  auto real_dir = real_path(dir.path());
  ASSERT_TRUE(real_dir);
  // The temporary folder may itself lie behind a link, so the expected path is built on its
  // resolved form.
  EXPECT_EQ(real_path(dir.file("l")), (fs::path(*real_dir) / "t").string());
  auto missing = real_path(dir.file("none"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().value(), ENOENT);
}

}  // namespace
}  // namespace tm_platform
