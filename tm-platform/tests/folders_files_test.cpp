/*
 * Tests the folder, file and naming helpers against the real file system and environment, mostly
 * inside temporary folders. Helpers that return an error code are checked with ASSERT_FALSE or
 * EXPECT_FALSE for success, those that return a value or an error through value() and error().
 * Where a helper writes, the tests read back the content, the mode or the folder listing, so that
 * leftovers and partial changes show up as well.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "tm_platform/atomic_file.hpp"
#include "tm_platform/dir_entries.hpp"
#include "tm_platform/file_io.hpp"
#include "tm_platform/file_size.hpp"
#include "tm_platform/host_name.hpp"
#include "tm_platform/known_folders.hpp"
#include "tm_platform/local_time.hpp"
#include "tm_platform/os_error.hpp"
#include "tm_platform/random_uuid.hpp"
#include "tm_testsupport/env_var.hpp"
#include "tm_testsupport/temp_dir.hpp"

namespace tm_platform {
namespace {

namespace fs = std::filesystem;

using tm_testsupport::EnvVar;
using tm_testsupport::TempDir;

// Gives a missing folder a printable form, so the table below can hold plain strings.
std::string opt(const std::optional<fs::path>& p) { return p ? p->string() : "none"; }

TEST(KnownFolders, FromXdgAndHome) {
  struct Case {
    // The three inputs come first, with std::nullopt for no value, then the expected results,
    // where "none" means no folder.
    std::optional<std::string> home, data, config;
    std::string local, roaming, home_out;
  };
  const Case cases[] = {
      {"/h", std::nullopt, std::nullopt, "/h/.local/share", "/h/.config", "/h"},
      {"/h", "/d", "/c", "/d", "/c", "/h"},
      // Relative or empty XDG values are ignored.
      {"/h", "rel/d", "", "/h/.local/share", "/h/.config", "/h"},
      {std::nullopt, "/d", std::nullopt, "/d", "none", "none"},
      {"relative", std::nullopt, std::nullopt, "none", "none", "none"},
      {std::nullopt, std::nullopt, std::nullopt, "none", "none", "none"},
  };
  for (const auto& c : cases) {
    EnvVar h("HOME", c.home), d("XDG_DATA_HOME", c.data), k("XDG_CONFIG_HOME", c.config);
    // XDG_DATA_HOME takes precedence over HOME and works without it: the fourth row gives "/d"
    // here although no home is known, while the other two results are "none".
    EXPECT_EQ(opt(local_data_dir()), c.local) << c.local;
    EXPECT_EQ(opt(roaming_data_dir()), c.roaming) << c.roaming;
    EXPECT_EQ(opt(home_dir()), c.home_out);
  }
}

TEST(DirEntries, ListsKindsWithoutFollowingLinks) {
  TempDir t;
  ASSERT_TRUE(File::create_new(t.dir() / "a.db", 0600).has_value());
  fs::create_directory(t.dir() / "sub");
  fs::create_symlink(t.dir() / "sub", t.dir() / "link");
  auto list = list_dir(t.dir());
  ASSERT_TRUE(list);
  // A folder is listed in no fixed order, so both sides are compared as sets.
  std::set<std::pair<std::string, FileKind>> got;
  for (const auto& e : *list) got.insert({e.name, e.kind});
  std::set<std::pair<std::string, FileKind>> want = {
      {"a.db", FileKind::Regular}, {"sub", FileKind::Directory}, {"link", FileKind::Symlink}};
  EXPECT_EQ(got, want);
  // The flag again decides between the link and its target: false reports a symlink, true the
  // folder it leads to.
  EXPECT_EQ(file_kind(t.dir() / "link", false).value(), FileKind::Symlink);
  EXPECT_EQ(file_kind(t.dir() / "link", true).value(), FileKind::Directory);
  EXPECT_EQ(file_kind(t.dir() / "missing", true).error().value(), ENOENT);
  EXPECT_EQ(list_dir(t.dir() / "missing").error().value(), ENOENT);
  EXPECT_EQ(list_dir(t.dir() / "a.db").error().value(), ENOTDIR);
}

TEST(FileSize, OfTheFileOrOfTheLink) {
  TempDir t;
  auto f = File::create_new(t.dir() / "a.db", 0600);
  ASSERT_TRUE(f.has_value());
  ASSERT_FALSE(f->write_all("12345"));
  fs::create_symlink(t.dir() / "a.db", t.dir() / "link");
  EXPECT_EQ(file_size(t.dir() / "a.db", false).value(), 5u);
  EXPECT_EQ(file_size(t.dir() / "link", true).value(), 5u);
  // A symbolic link's own size is the length of the path stored in it, not the 5 bytes of its
  // target.
  EXPECT_EQ(file_size(t.dir() / "link", false).value(), (t.dir() / "a.db").string().size());
  EXPECT_EQ(file_size(t.dir() / "missing", false).error().value(), ENOENT);
}

TEST(DirEntries, MakeDirsCreatesPrivateAncestors) {
  TempDir t;
  fs::path deep = t.dir() / "x" / "y" / "z";
  ASSERT_FALSE(make_dirs(deep, 0700));
  // Each level that was created must have the private mode, not just the deepest one. A usual
  // umask clears only group and other bits, so 0700 arrives whole.
  for (const fs::path& p : {t.dir() / "x", t.dir() / "x" / "y", deep}) {
    struct stat st {};
    ASSERT_EQ(::stat(p.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0700u) << p;
  }
  EXPECT_FALSE(make_dirs(deep, 0700));  // existing folder: fine
  ASSERT_TRUE(File::create_new(t.dir() / "file", 0600).has_value());
  // A path component that is a regular file cannot hold a folder, which differs from a missing
  // one, since that would be created.
  EXPECT_EQ(make_dirs(t.dir() / "file" / "below", 0700), std::make_error_code(std::errc::not_a_directory));
  // An existing path is accepted only if it is a folder; which error comes back is left open.
  EXPECT_TRUE(make_dirs(t.dir() / "file", 0700));
}

TEST(FileIo, ReadsAndReportsErrors) {
  TempDir t;
  {
    // The inner scope destroys the file object before the content is read back by path.
    auto f = File::create_truncate(t.dir() / "f", 0600);
    ASSERT_TRUE(f);
    ASSERT_FALSE(f->write_all("hello"));
    ASSERT_FALSE(f->sync());
  }
  EXPECT_EQ(read_file(t.dir() / "f").value(), "hello");
  {
    // Appending keeps "hello", where create_truncate would have emptied the file.
    auto f = File::open_append(t.dir() / "f", 0600);
    ASSERT_TRUE(f);
    ASSERT_FALSE(f->write_all(" world"));
  }
  EXPECT_EQ(read_file(t.dir() / "f").value(), "hello world");
  // create_new insists on a new name and leaves an existing file alone.
  EXPECT_EQ(File::create_new(t.dir() / "f", 0600).error().value(), EEXIST);
  EXPECT_EQ(read_file(t.dir()).error().value(), EISDIR);
  // Checks the whole message, including the number that os_error_text adds for system errors;
  // ENOENT is 2 on Linux.
  EXPECT_EQ(os_error_text(read_file(t.dir() / "nope").error()), "No such file or directory (os error 2)");
}

TEST(AtomicFile, PublishReplacesOrKeepsTheExistingFile) {
  TempDir t;
  fs::path p = t.dir() / "device_id";
  ASSERT_FALSE(publish_file(p, "first", 0644, Publish::NoReplace));
  EXPECT_EQ(read_file(p).value(), "first");
  // NoReplace reports the existing file as EEXIST, and the read below shows that its content was
  // kept.
  EXPECT_EQ(publish_file(p, "second", 0644, Publish::NoReplace).value(), EEXIST);
  EXPECT_EQ(read_file(p).value(), "first");
  ASSERT_FALSE(publish_file(p, "third", 0600, Publish::Replace));
  EXPECT_EQ(read_file(p).value(), "third");
  struct stat st {};
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  // Replace brings the new mode along with the content: the file was published as 0644 and is now
  // 0600.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // No temporary file is left behind, whatever the outcome.
  auto list = list_dir(t.dir());
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].name, "device_id");
  // The parent folder "no" does not exist, and publish_file does not create it.
  EXPECT_EQ(publish_file(t.dir() / "no" / "x", "a", 0600, Publish::Replace).value(), ENOENT);
}

TEST(AtomicFile, PublishUnderAGivenTemporaryName) {
  TempDir t;
  fs::path p = t.dir() / "report.json";
  fs::path tmp = t.dir() / "report.json.tmp.7-9";
  // A leftover under the temporary name must not block publishing or mix its text into the result.
  ASSERT_FALSE(File::create_new(tmp, 0600).value().write_all("stale leftover"));
  // The named file is truncated and moved into place.
  ASSERT_FALSE(publish_file(p, "new", 0644, Publish::Replace, "report.json.tmp.7-9"));
  EXPECT_EQ(read_file(p).value(), "new");
  EXPECT_EQ(read_file(tmp).error().value(), ENOENT);
  // A rename that fails (a folder holds the final name) leaves neither the
  // temporary file nor a change behind.
  fs::path taken = t.dir() / "taken";
  // A file cannot be renamed over a folder. The subfolder lets the last check show that the
  // folder's content survived too.
  fs::create_directories(taken / "inside");
  EXPECT_TRUE(publish_file(taken, "x", 0644, Publish::Replace, "taken.tmp.7-9"));
  EXPECT_EQ(read_file(t.dir() / "taken.tmp.7-9").error().value(), ENOENT);
  EXPECT_TRUE(fs::is_directory(taken / "inside"));
}

TEST(RandomUuid, VersionFourForm) {
  // Collects the results to show that 64 calls gave 64 different IDs.
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    std::string u = random_uuid_v4();
    ASSERT_EQ(u.size(), 36u);
    for (std::size_t k = 0; k < u.size(); ++k) {
      if (k == 8 || k == 13 || k == 18 || k == 23) {
        EXPECT_EQ(u[k], '-');
      } else {
        EXPECT_TRUE((u[k] >= '0' && u[k] <= '9') || (u[k] >= 'a' && u[k] <= 'f')) << u;
      }
    }
    // Position 14 holds the first digit of byte 6: twelve digits and two dashes come before it.
    // Position 19 likewise starts byte 8, after sixteen digits and three dashes. These two digits
    // carry the version and the variant, and the variant leaves four possible values.
    EXPECT_EQ(u[14], '4');
    EXPECT_NE(std::string("89ab").find(u[19]), std::string::npos) << u;
    seen.insert(u);
  }
  EXPECT_EQ(seen.size(), 64u);
}

TEST(HostName, BareHostPart) {
  auto h = host_name();
  ASSERT_TRUE(h);
  EXPECT_FALSE(h->empty());
  // A dot would mean that the domain part was still attached.
  EXPECT_EQ(h->find('.'), std::string::npos);
}

TEST(LocalTime, FormatsInTheLocalZone) {
  {
    // The C library keeps the zone it last loaded, so tzset must follow a change of TZ. The second
    // tzset call stands outside this scope so that it runs after tz is destroyed.
    EnvVar tz("TZ", "UTC-1");  // POSIX form: one hour east of UTC
    ::tzset();
    // 2025-03-01 08:05:07 UTC
    EXPECT_EQ(local_time_text("%Y-%m-%dT%H-%M-%S%z", 1740816307), "2025-03-01T09-05-07+0100");
    EXPECT_EQ(local_time_text("%Y-%m-%d %H:%M:%S", 1740816307), "2025-03-01 09:05:07");
  }
  ::tzset();
}

}  // namespace
}  // namespace tm_platform

namespace tm_platform {
namespace {

// Eight threads publish to one path at once: exactly one may succeed, and the others must get
// EEXIST. A separate check for the file followed by a rename could let two of them win.
TEST(AtomicFile, ConcurrentNoReplacePublishersHaveOneWinner) {
  TempDir t;
  fs::path p = t.dir() / "id";
  constexpr int kThreads = 8;
  std::vector<std::thread> threads;
  // Each thread writes its own element and the results are read after the joins, so no lock is
  // needed.
  std::error_code results[kThreads];
  for (int i = 0; i < kThreads; ++i) {
    // i is captured by value because the loop changes it while the threads run.
    threads.emplace_back([&, i] { results[i] = publish_file(p, "v" + std::to_string(i), 0644, Publish::NoReplace); });
  }
  for (auto& th : threads) th.join();
  int winners = 0;
  std::string expected;
  for (int i = 0; i < kThreads; ++i) {
    if (!results[i]) {
      ++winners;
      // Remembers the text of the thread that succeeded, for comparison with the file.
      expected = "v" + std::to_string(i);
    } else {
      EXPECT_EQ(results[i].value(), EEXIST);
    }
  }
  EXPECT_EQ(winners, 1);
  // The file must hold the winner's text, so a losing thread cannot report EEXIST and still have
  // changed it.
  EXPECT_EQ(read_file(p).value(), expected);
  // The losers' temporary files must be gone as well, leaving the published file alone in the
  // folder.
  EXPECT_EQ(list_dir(t.dir()).value().size(), 1u);
}

}  // namespace
}  // namespace tm_platform
