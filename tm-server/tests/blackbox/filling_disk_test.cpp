// A nearly full disk: no write is answered 200 unless it is on disk, so
// everything acknowledged is there after a restart, and what the disk cannot
// take is refused with the storage error.
#include <gtest/gtest.h>

#include <sys/mount.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "tm_models/json.hpp"
#include "tm_platform/free_space.hpp"
#include "tm_testsupport/server_process.hpp"

namespace bbtest {
namespace {

const std::vector<std::string> kJson = {"Content-Type: application/json"};

// A small file system of its own (6 MB unless told), so that the test can
// leave it a little room.
class SmallDisk {
 public:
  explicit SmallDisk(const char* size = "size=6m") {
    if (::geteuid() != 0) return;
    mounted_ = ::mount("tmpfs", dir_.path().c_str(), "tmpfs", 0, size) == 0;
  }
  ~SmallDisk() {
    if (mounted_) ::umount2(dir_.path().c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }
  std::string path(const std::string& name) const { return dir_.path() + "/" + name; }
  // A filler file that leaves about `room` bytes free.
  void leave_room(std::uint64_t room) const {
    auto free = tm_platform::free_bytes(dir_.path());
    ASSERT_TRUE(free.has_value());
    ASSERT_GT(*free, room);
    std::FILE* f = std::fopen(path("filler").c_str(), "wb");
    ASSERT_NE(f, nullptr);
    const std::string block(4096, 'f');
    for (std::uint64_t left = *free - room; left >= block.size(); left -= block.size())
      if (std::fwrite(block.data(), 1, block.size(), f) != block.size()) break;
    std::fclose(f);
  }
  void remove_filler() const { std::filesystem::remove(path("filler")); }
  // Waits (up to a minute) until process `pid` holds no file here but the
  // database's own: a download's staging file is closed, and its space given
  // back, only after the last byte has gone out, so a reply read whole may
  // still hold it. True once none is held.
  bool wait_until_only_the_database_is_held(int pid) const {
    const std::string prefix = dir_.path() + "/";
    auto others_held = [&] {
      std::error_code ec;
      for (const auto& fd : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
        std::error_code link_ec;
        const std::string target = std::filesystem::read_symlink(fd.path(), link_ec).string();
        if (!link_ec && target.starts_with(prefix) && !target.substr(prefix.size()).starts_with("sqlite.db")) return true;
      }
      return false;
    };
    for (int i = 0; i < 6000; ++i) {
      if (!others_held()) return true;
      ::usleep(10'000);
    }
    return false;
  }

 private:
  TempDir dir_{"tm-disk"};
  bool mounted_ = false;
};

struct WriteKind {
  const char* name;
  std::size_t pad;    // bytes of data per write
  int writes;         // enough to run past the room left
  bool heartbeat;
};

std::string two_digits(int n) { return (n < 10 ? "0" : "") + std::to_string(n); }

std::string one_event(int i, std::size_t pad) {
  // Distinct data and times (i seconds after 10:00), so that no heartbeat
  // merges into the one before.
  const std::string ts = "2024-01-01T" + two_digits(10 + i / 3600) + ":" + two_digits(i / 60 % 60) + ":" +
                         two_digits(i % 60) + "Z";
  return R"({"timestamp":")" + ts + R"(","duration":0,"data":{"i":)" + std::to_string(i) + R"(,"pad":")" +
         std::string(pad, 'x') + R"("}})";
}

TEST(FillingDisk, EveryAcknowledgedWriteIsStoredAndTheRestAreRefusedWithTheStorageError) {
  const WriteKind kinds[] = {{"4 KB events", 4000, 260, false}, {"1 KB heartbeats", 1000, 400, true}};
  for (const auto& kind : kinds) {
    SCOPED_TRACE(kind.name);
    SmallDisk disk;
    if (!disk.mounted()) GTEST_SKIP() << "needs root to mount a small tmpfs";
    const std::string db = disk.path("sqlite.db");
    std::set<int> acknowledged;
    int refused = 0;
    {
      Options o;
      o.args = {"--dbpath", db};
      ServerProcess s(o);
      ASSERT_TRUE(s.ready()) << s.err();
      auto created = s.request("POST", "/api/0/buckets/b", R"({"id":"b","type":"t","client":"c","hostname":"h"})", kJson);
      ASSERT_TRUE(created && created->status == 200);
      disk.leave_room(300 * 1024);
      for (int i = 0; i < kind.writes; ++i) {
        auto r = kind.heartbeat
                     ? s.request("POST", "/api/0/buckets/b/heartbeat?pulsetime=0", one_event(i, kind.pad), kJson)
                     : s.request("POST", "/api/0/buckets/b/events", "[" + one_event(i, kind.pad) + "]", kJson);
        ASSERT_TRUE(r) << "write " << i << " got no reply";
        if (r->status == 200) {
          acknowledged.insert(i);
        } else {
          EXPECT_EQ(r->status, 500) << "write " << i << ": " << r->body;
          EXPECT_NE(r->body.find("disk is full"), std::string::npos) << "write " << i << ": " << r->body;
          ++refused;
        }
      }
      s.stop();
    }
    // The room left was used, and then the disk said no.
    EXPECT_GT(acknowledged.size(), 10u);
    EXPECT_GT(refused, 0);

    disk.remove_filler();
    Options o;
    o.args = {"--dbpath", db};
    ServerProcess again(o);
    ASSERT_TRUE(again.ready()) << again.err();
    auto r = again.request("GET", "/api/0/buckets/b/events");
    ASSERT_TRUE(r && r->status == 200);
    auto events = tm_models::parse_json(r->body);
    ASSERT_TRUE(events.has_value());
    std::set<int> stored;
    for (const auto& e : *events) stored.insert(e["data"]["i"].get<int>());
    for (int i : acknowledged) EXPECT_TRUE(stored.contains(i)) << "write " << i << " was answered 200 but is lost";
    EXPECT_EQ(stored.size(), acknowledged.size());
  }
}

// Every download is written whole before its status line: on a full disk
// the export routes answer 500 with the reason instead of a 200 whose body
// breaks off, and answer 200 again once there is room.
TEST(FillingDisk, ExportsOnAFullDiskAnswer500WithTheReason) {
  SmallDisk disk;
  if (!disk.mounted()) GTEST_SKIP() << "needs root to mount a small tmpfs";
  Options o;
  o.args = {"--dbpath", disk.path("sqlite.db")};
  ServerProcess s(o);
  ASSERT_TRUE(s.ready()) << s.err();
  auto created = s.request("POST", "/api/0/buckets/b", R"({"id":"b","type":"t","client":"c","hostname":"h"})", kJson);
  ASSERT_TRUE(created && created->status == 200);
  // About 800 KB of events: far more than the room the disk keeps below.
  for (int batch = 0; batch < 4; ++batch) {
    std::string list = "[";
    for (int i = batch * 50; i < (batch + 1) * 50; ++i) list += (list.size() > 1 ? "," : "") + one_event(i, 4000);
    auto r = s.request("POST", "/api/0/buckets/b/events", list + "]", kJson);
    ASSERT_TRUE(r && r->status == 200) << (r ? r->body : "no reply");
  }
  const char* targets[] = {"/api/0/export", "/api/0/buckets/b/export", "/api/0/buckets/b/export/csv"};
  std::map<std::string, std::string> whole;
  for (const char* t : targets) {
    auto r = s.request("GET", t);
    ASSERT_TRUE(r && r->status == 200) << t;
    ASSERT_GT(r->body.size(), 800'000u) << t;
    whole[t] = r->body;
  }

  // The room is measured once the last download has let its staging file go.
  ASSERT_TRUE(disk.wait_until_only_the_database_is_held(s.pid())) << "a staging file is still held";
  disk.leave_room(32 * 1024);
  for (const char* t : targets) {
    SCOPED_TRACE(t);
    auto r = s.request("GET", t);
    ASSERT_TRUE(r) << "no whole reply";
    EXPECT_EQ(r->status, 500);
    EXPECT_NE(r->body.find("No space left on device"), std::string::npos) << r->body;
    EXPECT_FALSE(r->headers.contains("Content-Disposition"));
  }
  // No staging file is left behind, and with room again the same documents.
  for (const auto& e : std::filesystem::directory_iterator(disk.path("")))
    EXPECT_TRUE(e.path().filename().string().starts_with("sqlite.db") || e.path().filename() == "filler") << e.path();
  disk.remove_filler();
  for (const char* t : targets) {
    auto r = s.request("GET", t);
    ASSERT_TRUE(r) << t;
    EXPECT_EQ(r->status, 200) << t;
    EXPECT_TRUE(r->body == whole[t]) << t;
  }
}

// A write refused for a full disk says so, and leaves what was stored
// before it whole (seen after a restart with room).
TEST(FillingDisk, AWriteRefusedForAFullDiskSaysSoAndLeavesWhatWasStored) {
  auto events = [](int from, int to, std::size_t pad) {
    std::string list = "[";
    for (int i = from; i < to; ++i) list += (i > from ? "," : "") + one_event(i, pad);
    return list + "]";
  };
  struct Case {
    const char* name;
    int stored;  // 4 KB events stored before the disk fills
    const char* method;
    const char* target;
    std::string body;
  } cases[] = {
      {"deleting a bucket", 20, "DELETE", "/api/0/buckets/b", ""},
      {"one insert larger than the page cache", 0, "POST", "/api/0/buckets/b/events", events(0, 40000, 150)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SmallDisk disk("size=16m");
    if (!disk.mounted()) GTEST_SKIP() << "needs root to mount a small tmpfs";
    const std::string db = disk.path("sqlite.db");
    {
      Options o;
      o.args = {"--dbpath", db};
      ServerProcess s(o);
      ASSERT_TRUE(s.ready()) << s.err();
      auto created = s.request("POST", "/api/0/buckets/b", R"({"id":"b","type":"t","client":"c","hostname":"h"})", kJson);
      ASSERT_TRUE(created && created->status == 200);
      if (c.stored > 0) {
        auto r = s.request("POST", "/api/0/buckets/b/events", events(0, c.stored, 4000), kJson);
        ASSERT_TRUE(r && r->status == 200) << (r ? r->body : "no reply");
      }
      // On disk before the room goes: a fresh bucket commits when made.
      auto other = s.request("POST", "/api/0/buckets/other", R"({"id":"other","type":"t","client":"c","hostname":"h"})", kJson);
      ASSERT_TRUE(other && other->status == 200);
      disk.leave_room(0);
      auto r = s.request(c.method, c.target, c.body, kJson);
      ASSERT_TRUE(r) << "the write got no reply";
      EXPECT_EQ(r->status, 500) << r->body;
      EXPECT_NE(r->body.find("disk is full"), std::string::npos) << r->body;
      // The bucket the server lists is the one on disk.
      auto listed = s.request("GET", "/api/0/buckets/b");
      ASSERT_TRUE(listed);
      EXPECT_EQ(listed->status, 200) << listed->body;
      s.stop();
    }
    disk.remove_filler();
    Options o;
    o.args = {"--dbpath", db};
    ServerProcess again(o);
    ASSERT_TRUE(again.ready()) << again.err();
    auto r = again.request("GET", "/api/0/buckets/b/events");
    ASSERT_TRUE(r && r->status == 200);
    auto listed = tm_models::parse_json(r->body);
    ASSERT_TRUE(listed.has_value());
    EXPECT_EQ(static_cast<int>(listed->size()), c.stored);
    // With room again the same write goes through.
    auto retried = again.request(c.method, c.target, c.body, kJson);
    ASSERT_TRUE(retried);
    EXPECT_EQ(retried->status, 200) << retried->body.substr(0, 300);
  }
}

}  // namespace
}  // namespace bbtest
