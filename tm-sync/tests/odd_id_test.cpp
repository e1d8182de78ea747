// A peer's bucket whose id the server could not keep (a line feed would be
// dropped from the request path) is refused by name; the peer's other
// buckets are pulled. A real server and the real binary.
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "device.hpp"
#include "store_support.hpp"

namespace tm_sync {
namespace {

using test::contains;

// The two buckets differ in their ids alone: same host, same kind of event. Whatever happens to
// one and not to the other is therefore due to the line feed.
TEST(OddBucketId, ALineFeedInAPeersIdRefusesThatBucketByName) {
  tm_testsupport::TempDir sync_dir("tm-sync-odd-id");
  {
    std::filesystem::create_directories(sync_dir.dir() / "peer-device");
    // The store lives in this block so that it is closed before the pull reads the file.
    testing::Store peer((sync_dir.dir() / "peer-device" / "sync.db").string());
    peer.add_bucket(testing::bucket("nl\nbucket", "h nl"));
    peer.add("nl\nbucket", {testing::event("2026-12-20T10:00:00Z", 60, {{"app", "a"}})});
    peer.add_bucket(testing::bucket("plain", "h nl"));
    peer.add("plain", {testing::event("2026-12-20T10:00:00Z", 60, {{"app", "b"}})});
  }
  test::Device b;
  auto r = b.sync(sync_dir.path(), {"sync", "--mode", "pull"});
  // Refusing one bucket does not fail the pass, so the exit code stays 0.
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  // In this raw string \n is a backslash and an n: the message must show the id escaped, on one
  // line.
  EXPECT_TRUE(contains(r.out, R"( ! Skipping bucket "nl\nbucket": its id holds a tab, line feed or carriage return)"))
      << r.out;
  auto buckets = b.client().get_buckets();
  ASSERT_TRUE(buckets);
  // One bucket in all, so the refused one was not stored under an altered name either. The host "h
  // nl" becomes "h_nl" in the id of the other.
  EXPECT_EQ(buckets->size(), 1u);
  EXPECT_TRUE(buckets->contains("plain-synced-from-h_nl"));
  EXPECT_EQ(test::server_events(b.client(), "plain-synced-from-h_nl").size(), 1u);
}

// URL handling treats "." and ".." as path segments to be resolved away, so as bucket ids they
// could send a request to another path. Both directions are tested: a pushes 2 buckets with 2
// events each, 4 in all, and b pulls them.
TEST(OddBucketId, DotIdsArePushedAndPulledWhole) {
  tm_testsupport::TempDir sync_dir("tm-sync-dot-ids");
  test::Device a;
  test::Device b;
  for (const std::string id : {".", ".."}) {
    tm_models::Bucket made;
    made.id = id;
    made._type = "currentwindow";
    made.client = "test";
    made.hostname = "ahost";
    ASSERT_TRUE(a.client().create_bucket(made));
    ASSERT_TRUE(a.client().insert_events(id, {testing::event("2026-12-20T10:00:00Z", 60, {{"app", id}}),
                                              testing::event("2026-12-20T11:00:00Z", 30, {{"app", id}})}));
  }
  auto pushed = a.sync(sync_dir.path(), {"sync", "--mode", "push"});
  ASSERT_EQ(pushed.code, 0) << pushed.out << pushed.err;
  EXPECT_FALSE(contains(pushed.out, "builder error")) << pushed.out;
  EXPECT_TRUE(contains(pushed.out, "Pushed 4 new events across 2 bucket(s)")) << pushed.out;
  auto pulled = b.sync(sync_dir.path(), {"sync", "--mode", "pull"});
  ASSERT_EQ(pulled.code, 0) << pulled.out << pulled.err;
  for (const std::string id : {".", ".."}) {
    // Compares the pulled copy on b with the original bucket on a, event by event and not just by
    // number.
    EXPECT_EQ(test::server_events(b.client(), id + "-synced-from-ahost"), test::server_events(a.client(), id)) << id;
    // Two empty lists would also be equal, so the number is checked as well.
    EXPECT_EQ(test::server_events(b.client(), id + "-synced-from-ahost").size(), 2u) << id;
  }
}

}  // namespace
}  // namespace tm_sync
