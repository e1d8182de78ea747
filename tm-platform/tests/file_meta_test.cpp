/*
 * Checks file_meta on a file, a folder and a missing path, and rename_replace over an existing
 * target, with a fresh temporary folder for each test.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "tm_platform/dir_ops.hpp"
#include "tm_platform/file_meta.hpp"
#include "tm_platform/file_read.hpp"
#include "tm_testsupport/temp_dir.hpp"

namespace tm_platform {
namespace {

namespace fs = std::filesystem;

struct Folder {
  tm_testsupport::TempDir dir{"tm-meta"};
  // Members are initialised in order of declaration, so dir must stay above path.
  fs::path path = dir.dir();
};

TEST(FileMeta, SizeKindAndModificationTime) {
  Folder f;
  fs::path file = f.path / "a.log";
  std::ofstream(file) << "12345";
  // One hour and 5 ns past the Unix epoch.
  auto when = std::chrono::sys_time<std::chrono::nanoseconds>(std::chrono::nanoseconds(3'600'000'000'005));
  // The file clock may have another epoch than the system clock, hence the conversion.
  fs::last_write_time(file, std::chrono::file_clock::from_sys(when));
  auto m = file_meta(file);
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->kind, FileKind::Regular);
  EXPECT_EQ(m->size, 5u);
  // The odd 5 ns would be lost if the time were cut to microseconds; the file system must store
  // nanoseconds too.
  EXPECT_EQ(m->modified_ns, 3'600'000'000'005);

  auto d = file_meta(f.path);
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->kind, FileKind::Directory);

  auto missing = file_meta(f.path / "none");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), std::errc::no_such_file_or_directory);
}

TEST(RenameReplace, ReplacesAnExistingFile) {
  Folder f;
  std::ofstream(f.path / "from") << "new";
  std::ofstream(f.path / "to") << "old";
  EXPECT_FALSE(rename_replace(f.path / "from", f.path / "to"));
  EXPECT_EQ(read_whole_file((f.path / "to").string()).value_or(""), "new");
  EXPECT_FALSE(fs::exists(f.path / "from"));
  // The first call moved the source away, so the same call now finds nothing to rename.
  EXPECT_EQ(rename_replace(f.path / "from", f.path / "to"), std::errc::no_such_file_or_directory);
}

}  // namespace
}  // namespace tm_platform
