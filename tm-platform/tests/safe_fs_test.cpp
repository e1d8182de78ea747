// Renames that never replace, empty-folder removal, file locks between open
// files, and the verified file copy, on a temporary folder.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>

#include <unistd.h>

#include "tm_platform/dir_ops.hpp"
#include "tm_platform/file_copy.hpp"
#include "tm_platform/file_lock.hpp"

namespace tm_platform {
namespace {

namespace fs = std::filesystem;

// Gives each test a folder of its own under the system's temporary folder. TearDown also runs
// after a failed assertion, so the folder goes with whatever the test left in it.
class SafeFs : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device rd;
    // Two random draws in the name keep test runs at the same time out of each other's folders.
    root = fs::temp_directory_path() / ("tm-safe-fs-" + std::to_string(rd()) + std::to_string(rd()));
    fs::create_directories(root);
  }
  void TearDown() override { fs::remove_all(root); }
  // The stream is a temporary that closes at the end of the statement, so the bytes can be read
  // back on the next line. An existing file is truncated first.
  void put(const fs::path& p, const std::string& bytes) { std::ofstream(p, std::ios::binary) << bytes; }
  // A missing file also reads as empty here, so tests that care about absence ask fs::exists.
  std::string get(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  fs::path root;
};

// The call returns an error code, so EXPECT_FALSE means it succeeded. After a refusal both sides
// are read back, to show that neither was touched.
TEST_F(SafeFs, RenameNoReplaceNeverOverwrites) {
  put(root / "a", "from");
  put(root / "b", "kept");
  fs::create_directory(root / "d1");
  put(root / "d1" / "x", "1");
  fs::create_directory(root / "d2");  // empty: a plain rename(2) would replace it

  EXPECT_EQ(rename_no_replace(root / "a", root / "b"), std::errc::file_exists);
  EXPECT_EQ(get(root / "a"), "from");
  EXPECT_EQ(get(root / "b"), "kept");
  EXPECT_EQ(rename_no_replace(root / "d1", root / "d2"), std::errc::file_exists);
  EXPECT_TRUE(fs::exists(root / "d1" / "x"));

  EXPECT_FALSE(rename_no_replace(root / "a", root / "c"));
  EXPECT_EQ(get(root / "c"), "from");
  EXPECT_FALSE(fs::exists(root / "a"));
  EXPECT_FALSE(rename_no_replace(root / "d1", root / "d3"));
  EXPECT_EQ(get(root / "d3" / "x"), "1");
  EXPECT_EQ(rename_no_replace(root / "missing", root / "m2"), std::errc::no_such_file_or_directory);
}

TEST_F(SafeFs, RemoveEmptyDirLeavesAnythingElse) {
  fs::create_directory(root / "empty");
  fs::create_directory(root / "full");
  put(root / "full" / "f", "x");
  put(root / "file", "x");
  // The link leads to an empty folder, so a removal that followed it would succeed. The error
  // expected below shows that the link itself is judged.
  fs::create_directory_symlink(root / "empty", root / "link");

  EXPECT_TRUE(remove_empty_dir(root / "full"));
  EXPECT_TRUE(remove_empty_dir(root / "file"));
  EXPECT_TRUE(remove_empty_dir(root / "link"));
  EXPECT_TRUE(fs::exists(root / "full" / "f"));
  EXPECT_TRUE(fs::exists(root / "file"));
  EXPECT_TRUE(fs::is_symlink(root / "link"));
  // Comes last because the link check above needs its target to be there and empty.
  EXPECT_FALSE(remove_empty_dir(root / "empty"));
  EXPECT_FALSE(fs::exists(root / "empty"));
}

TEST_F(SafeFs, RemoveTreeRemovesLinksNotTheirTargets) {
  fs::create_directories(root / "keep");
  put(root / "keep" / "precious", "x");
  fs::create_directories(root / "tree" / "sub");
  put(root / "tree" / "sub" / "f", "y");
  // A recursive removal that went through this link would delete "precious", which lies outside
  // the tree.
  fs::create_directory_symlink(root / "keep", root / "tree" / "link");
  EXPECT_FALSE(remove_tree(root / "tree"));
  EXPECT_FALSE(fs::exists(root / "tree"));
  EXPECT_EQ(get(root / "keep" / "precious"), "x");
  EXPECT_TRUE(remove_file(root / "keep"));  // a folder is not a file
  EXPECT_FALSE(remove_file(root / "keep" / "precious"));
  EXPECT_FALSE(fs::exists(root / "keep" / "precious"));
}

TEST_F(SafeFs, MakeDirAndEntryExists) {
  EXPECT_FALSE(make_dir(root / "one"));
  EXPECT_EQ(make_dir(root / "one"), std::errc::file_exists);
  EXPECT_EQ(make_dir(root / "no" / "two"), std::errc::no_such_file_or_directory);
  fs::create_symlink(root / "nowhere", root / "dangling");
  EXPECT_EQ(entry_exists(root / "one"), true);
  // The entry itself counts, not what it leads to: a link whose target is missing still takes up
  // the name.
  EXPECT_EQ(entry_exists(root / "dangling"), true);
  EXPECT_EQ(entry_exists(root / "absent"), false);
  put(root / "f", "x");
  // "f" is a file, so nothing can lie below it. That is a plain "no" and not an error.
  EXPECT_EQ(entry_exists(root / "f" / "below"), false);
}

// The lock belongs to the open file and not to the process, so two opens within one process
// exclude each other. Locks owned by the process, such as classic fcntl record locks, would let
// the second try succeed.
TEST_F(SafeFs, LocksOfTwoOpenFilesExclude) {
  auto first = FileLock::open(root / "lock");
  auto second = FileLock::open(root / "lock");
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->try_lock(), true);
  EXPECT_EQ(second->try_lock(), false);

  std::atomic<bool> got{false};
  std::thread waiter([&] {
    EXPECT_FALSE(second->lock());
    got = true;
  });
  // The pause gives the waiter time to block. A waiter that starts late leaves the flag false as
  // well, so a slow machine cannot fail the next check.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(got.load());
  { FileLock released = std::move(*first); }  // closing ends the lock
  // Returns only once the waiter has the lock, so the flag is certain to be set by then.
  waiter.join();
  EXPECT_TRUE(got.load());
  // The lock file is opened without truncation.
  put(root / "lock2", "content");
  auto third = FileLock::open(root / "lock2");
  ASSERT_TRUE(third);
  EXPECT_EQ(get(root / "lock2"), "content");
}

TEST_F(SafeFs, CopyAndCompare) {
  std::string big(200'000, '\0');
  // The values step by 31 modulo 256 (7, 38, 69, ...). As 31 is odd, each byte value occurs, zero
  // and newline included, so a copy that treats bytes as text would show.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 31 + 7);
  put(root / "src", big);
  auto n = copy_file_new(root / "src", root / "dst");
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, big.size());
  EXPECT_EQ(get(root / "dst"), big);
  EXPECT_EQ(same_file_content(root / "src", root / "dst"), true);
  EXPECT_EQ(copy_file_new(root / "src", root / "dst").error(), std::errc::file_exists);

  struct Case {
    const char* what;
    std::string other;
  };
  std::string last_byte = big;
  // Flipping one bit keeps the length equal, so only a comparison that reads through to the last
  // byte finds it.
  last_byte.back() ^= 1;
  std::string second_piece = big;
  // Offset 70,000 lies beyond the first 65,536 bytes, so a comparison that stopped there would
  // miss the change.
  second_piece[70'000] ^= 1;
  for (const auto& c : {Case{"shorter", big.substr(0, big.size() - 1)}, Case{"last byte", last_byte},
                        Case{"second piece", second_piece}, Case{"empty", ""}}) {
    put(root / "other", c.other);
    EXPECT_EQ(same_file_content(root / "src", root / "other"), false) << c.what;
  }
  // An unreadable file gives no value, which keeps "could not compare" apart from "different".
  EXPECT_FALSE(same_file_content(root / "src", root / "absent").has_value());

  EXPECT_EQ(read_file_prefix(root / "src", 16), big.substr(0, 16));
  put(root / "tiny", "abc");
  // A file shorter than the asked length gives what it has: 3 bytes for 16.
  EXPECT_EQ(read_file_prefix(root / "tiny", 16), "abc");
  EXPECT_FALSE(read_file_prefix(root / "absent", 16).has_value());
}

}  // namespace
}  // namespace tm_platform
