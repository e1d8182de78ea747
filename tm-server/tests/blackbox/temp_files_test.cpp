// Temporary files live beside the database: a full TMPDIR changes nothing
// for large imports, listings and exports.
#include <gtest/gtest.h>

#include <sys/mount.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "tm_models/json.hpp"
#include "tm_testsupport/server_process.hpp"

namespace bbtest {
namespace {

const std::vector<std::string> kJson = {"Content-Type: application/json"};

// A tiny file system with no room left, to be TMPDIR.
class FullTmp {
 public:
  FullTmp() {
    if (::geteuid() != 0) return;
    mounted_ = ::mount("tmpfs", dir_.path().c_str(), "tmpfs", 0, "size=64k") == 0;
    if (!mounted_) return;
    std::FILE* f = std::fopen((dir_.path() + "/filler").c_str(), "wb");
    if (!f) return;
    const std::string block(4096, 'f');
    while (std::fwrite(block.data(), 1, block.size(), f) == block.size() && std::fflush(f) == 0) {
    }
    std::fclose(f);
  }
  ~FullTmp() {
    if (mounted_) ::umount2(dir_.path().c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }
  const std::string& path() const { return dir_.path(); }

 private:
  TempDir dir_{"tm-tmp"};
  bool mounted_ = false;
};

TEST(TempFiles, AFullTmpdirFailsNoLargeImportListingOrExport) {
  FullTmp tmp;
  if (!tmp.mounted()) GTEST_SKIP() << "needs root to mount a small tmpfs";
  TempDir data;
  Options o;
  o.args = {"--dbpath", data.file("sqlite.db")};
  o.env = {{"TMPDIR", tmp.path()}};
  ServerProcess s(o);
  ASSERT_TRUE(s.ready()) << s.err();

  // A transaction this large makes SQLite write temporary files.
  constexpr int kEvents = 50000;
  const std::string pad(200, 'p');
  std::string events;
  for (int i = 0; i < kEvents; ++i) {
    if (i) events += ',';
    events += R"({"timestamp":"2024-01-01T00:00:00Z","duration":)" + std::to_string(i) + R"(,"data":{"pad":")" + pad +
              R"("}})";
  }
  auto imported = s.request("POST", "/api/0/import",
                            R"({"buckets":{"b":{"id":"b","type":"t","client":"c","hostname":"h",)"
                            R"("created":"2024-01-01T00:00:00Z","events":[)" + events + "]}}}",
                            kJson);
  ASSERT_TRUE(imported);
  ASSERT_EQ(imported->status, 200) << imported->body.substr(0, 300);
  auto count = s.request("GET", "/api/0/buckets/b/events/count");
  ASSERT_TRUE(count);
  EXPECT_EQ(count->body, std::to_string(kEvents));

  // A listing without a limit goes through a staging file.
  auto listed = s.request("GET", "/api/0/buckets/b/events");
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->status, 200) << listed->body.substr(0, 300);
  auto list = tm_models::parse_json(listed->body);
  ASSERT_TRUE(list.has_value());
  EXPECT_EQ(list->size(), static_cast<std::size_t>(kEvents));

  // So does an export, staged before it is sent.
  auto exported = s.request("GET", "/api/0/buckets/b/export");
  ASSERT_TRUE(exported);
  EXPECT_EQ(exported->status, 200);
  auto doc = tm_models::parse_json(exported->body);
  ASSERT_TRUE(doc.has_value()) << exported->body.substr(0, 300);
  EXPECT_EQ((*doc)["buckets"]["b"]["events"].size(), static_cast<std::size_t>(kEvents));
}

}  // namespace
}  // namespace bbtest
