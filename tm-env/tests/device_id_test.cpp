/*
 * Checks that a device identifier is created once per profile, kept in a file and returned as it
 * stands afterwards, and that a host name which is not usable text becomes "unknown". Calls that
 * fix the profile or may end the process run through run_child, so each child acts as a new
 * program start while the files in TempHome persist between children. The parent then compares
 * reports, exit codes and files.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "env_fixture.hpp"
#include "tm_env/device_id.hpp"
#include "tm_env/dirs.hpp"
#include "tm_env/hostname.hpp"
#include "tm_env/profile.hpp"

namespace tm_env {
namespace {

namespace fs = std::filesystem;

// Accepts the lowercase text form of a version 4 UUID. The length is checked first, which keeps
// the fixed indexes below in range; index 14 holds the version digit and index 19 the variant.
bool looks_like_v4(const std::string& id) {
  if (id.size() != 36) return false;
  for (std::size_t i = 0; i < id.size(); ++i) {
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    char c = id[i];
    // Fails both for a dash in a wrong place and for a missing one.
    if (dash != (c == '-')) return false;
    if (!dash && !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return id[14] == '4' && std::string("89ab").find(id[19]) != std::string::npos;
}

// A failed child comes back as text starting with "exit ", so a failing comparison in the caller
// also shows the reason.
std::string id_of(const std::string& profile) {
  auto r = test::run_child([&] {
    set_profile(profile);
    return get_device_id();
  });
  return r.exit_code == 0 ? r.report : "exit " + std::to_string(r.exit_code) + ": " + r.err;
}

TEST(DeviceId, StableAcrossRunsAndDistinctPerProfile) {
  test::TempHome t;
  std::string first = id_of("default");
  EXPECT_TRUE(looks_like_v4(first)) << first;
  fs::path file = t.local() / "timora/tm-server-next/device_id";
  EXPECT_EQ(test::read_text(file), first);  // nothing around it
  EXPECT_EQ(id_of("default"), first);
  std::string work = id_of("work");
  EXPECT_TRUE(looks_like_v4(work)) << work;
  EXPECT_NE(work, first);
  EXPECT_EQ(test::read_text(t.local() / "timora-work/tm-server-next/device_id"), work);
  EXPECT_EQ(id_of("work"), work);
  // Only the identifier file is left in the folder: no temporary files.
  int entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(file.parent_path())) ++entries;
  EXPECT_EQ(entries, 1);
}

TEST(DeviceId, ExistingContentIsReturnedUnchanged) {
  // Content is neither parsed nor trimmed: a name that is no UUID, a trailing newline and outer
  // spaces all survive.
  for (std::string content : {"my-laptop", "0b8e8c2c-8a1e-4a43-9d43-1f7f1b2f2a10\n", " spaced "}) {
    test::TempHome t;
    test::write_text(t.root() / "device_id", content);
    auto r = test::run_child([&] { return device_id_at(t.root() / "device_id"); });
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.report, content);
  }
}

TEST(DeviceId, BadFilesStopInsteadOfReplacing) {
  struct Case {
    std::string what;
    std::string message;
  };
  const Case cases[] = {
      {"empty", "is empty"},
      {"folder", "Unable to read the device id file"},
      {"not utf8", "is not valid UTF-8 text"},
      {"no folder", "Unable to write the device id file"},
  };
  for (const auto& c : cases) {
    test::TempHome t;
    fs::path p = t.root() / "device_id";
    if (c.what == "empty") test::write_text(p, "");
    if (c.what == "folder") fs::create_directories(p);
    // The byte FF cannot occur in UTF-8.
    if (c.what == "not utf8") test::write_text(p, "id\xFF");
    // The parent folder is left out, and device_id_at is expected to stop rather than create it.
    if (c.what == "no folder") p = t.root() / "missing" / "device_id";
    auto r = test::run_child([&] { return device_id_at(p); });
    EXPECT_EQ(r.exit_code, 101) << c.what;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << c.what << ": " << r.err;
    if (c.what == "empty") {
      EXPECT_EQ(test::read_text(p), "");  // not replaced
    }
  }
}

TEST(Hostname, ValidUtf8OrUnknown) {
  EXPECT_EQ(hostname_text(std::string("my-box")), "my-box");
  // C3 A4 is a valid two-byte UTF-8 sequence, so text outside ASCII is kept.
  EXPECT_EQ(hostname_text(std::string("b\xC3\xA4r")), "b\xC3\xA4r");
  EXPECT_EQ(hostname_text(std::string("bad\xFF")), "unknown");
  EXPECT_EQ(hostname_text(std::nullopt), "unknown");
  std::string h = get_hostname();
  EXPECT_FALSE(h.empty());
  EXPECT_EQ(h.find('.'), std::string::npos);
}

}  // namespace
}  // namespace tm_env

namespace tm_env {
namespace {

TEST(DeviceId, ConcurrentFirstStartsAgree) {
  test::TempHome t;
  fs::path p = t.root() / "device_id";
  auto r = test::run_child([&] {
    constexpr int kThreads = 8;
    std::string ids[kThreads];
    std::vector<std::thread> threads;
    // The index is captured by value because the loop goes on changing it; each thread writes its
    // own slot, and the slots are read after the joins.
    for (int i = 0; i < kThreads; ++i) threads.emplace_back([&, i] { ids[i] = device_id_at(p); });
    for (auto& th : threads) th.join();
    for (const auto& id : ids) {
      if (id != ids[0]) return "different identifiers: " + ids[0] + " and " + id;
    }
    // Agreement between threads is not enough: a later start reads the file, so it must hold the
    // same identifier.
    return ids[0] == test::read_text(p) ? std::string() : std::string("file differs from the answer");
  });
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.report, "");
}

}  // namespace
}  // namespace tm_env
