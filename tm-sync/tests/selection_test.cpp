// Which buckets a copy takes and where each lands, on real datastore files.
#include <gtest/gtest.h>

#include "naming.hpp"
#include "recording_access.hpp"
#include "selection.hpp"
#include "store_support.hpp"
#include "bucket_copy.hpp"
#include "tm_platform/log.hpp"

namespace tm_sync {
namespace {

using namespace tm_sync::testing;
using tm_models::Bucket;
using tm_models::Json;
using tm_platform::log::Level;
using tm_platform::log::ScopedCapture;
using Strings = std::vector<std::string>;

// Each test fills two real datastore files in one scratch folder, runs select_buckets or
// sync_datastores over their access objects, and then reads the destination through dst.ds to see
// what arrived. gtest builds a new fixture object for each test, so no bucket carries over from
// one to the next.
class SelectionTest : public ::testing::Test {
 protected:
  SelectionTest() : src(dir.file("src.db")), dst(dir.file("dst.db")) {}

  // Keeps the order that select_buckets returns, so comparing with a list also checks the order. A
  // failed selection is recorded by the EXPECT and then reads as an empty list, which lets the
  // test go on without touching a missing value.
  Strings selected_ids(const std::optional<std::string>& device, const std::optional<Strings>& filter) {
    auto r = select_buckets(src.access, device, filter);
    EXPECT_TRUE(r.has_value()) << r.error();
    Strings ids;
    for (const auto& b : r.value_or(std::vector<Bucket>{})) ids.push_back(b.id);
    return ids;
  }
  // The false is the direction: the push tests pass true and a device id in the next argument,
  // while a pull has none to give. Only peer_device varies, and it stays unset unless the test is
  // about telling peers apart.
  TextResult<std::vector<BucketReport>> pull(const std::optional<std::string>& peer_device = std::nullopt) {
    return sync_datastores(src.access, dst.access, false, std::nullopt, SyncSpec{}, peer_device);
  }
  // Ids come in the iteration order of BucketMap, which the comparisons with more than one id
  // depend on.
  Strings dest_ids() {
    Strings ids;
    for (const auto& [id, b] : dst.ds.get_buckets().value_or(tm_datastore::BucketMap{})) ids.push_back(id);
    return ids;
  }

  // Must stay declared before the two stores: members are built in this order, and both stores
  // take their file paths from dir. They are destroyed in reverse, so the stores go before the
  // folder object.
  ScratchDir dir;
  Store src;
  Store dst;
};

TEST_F(SelectionTest, SyncedBucketsAreNeverSelectedAndFilterMissesAreReported) {
  src.add_bucket(bucket("a", "h"));
  src.add_bucket(bucket("b", "h"));
  src.add_bucket(bucket("a-synced-from-x", "h"));
  ScopedCapture logs(Level::Debug, "tm_sync::sync");
  EXPECT_EQ(selected_ids(std::nullopt, std::nullopt), (Strings{"a", "b"}));
  EXPECT_EQ(logs.sink().count(" - Skipping already-synced bucket 'a-synced-from-x'"), 1u);
  // A lone "*" and an empty filter both mean no filter, so neither may report a miss.
  EXPECT_EQ(selected_ids(std::nullopt, Strings{"*"}), (Strings{"a", "b"}));
  EXPECT_EQ(selected_ids(std::nullopt, Strings{}), (Strings{"a", "b"}));
  EXPECT_EQ(logs.sink().count("not found in source datastore"), 0u);
  // A "*" beside other names still selects everything, but the other names are looked up all the
  // same, so "x" is reported.
  EXPECT_EQ(selected_ids(std::nullopt, Strings{"*", "x"}), (Strings{"a", "b"}));
  EXPECT_EQ(logs.sink().count(" ! Bucket \"x\" not found in source datastore"), 1u);
  // Naming a synced bucket outright does not bring it back: it is left out before the filter is
  // matched, and so counts as not found.
  EXPECT_EQ(selected_ids(std::nullopt, Strings{"b", "a-synced-from-x"}), (Strings{"b"}));
  EXPECT_EQ(logs.sink().count(" ! Bucket \"a-synced-from-x\" not found in source datastore"), 1u);
}

// Insertion order would give late, empty, early and id order early, empty, late. The expected
// result matches neither, so only sorting by last event, with eventless buckets first, can produce
// it.
TEST_F(SelectionTest, BucketsGoInOrderOfTheirLastEventEmptyFirst) {
  for (const char* id : {"late", "empty", "early"}) src.add_bucket(bucket(id, "h"));
  src.add("late", {event("2024-05-02T00:00:00Z", 60, Json::object())});
  src.add("early", {event("2024-05-01T00:00:00Z", 60, Json::object())});
  EXPECT_EQ(selected_ids(std::nullopt, std::nullopt), (Strings{"empty", "early", "late"}));
}

// Only the exact text "unknown" is replaced by the device id, which is then sanitised from
// "Dev-42" to "dev-42". "Unknown" is not a match, so it is merely sanitised to "unknown", and the
// warning appears once rather than twice.
TEST_F(SelectionTest, PushRepairsExactlyUnknownHostname) {
  src.add_bucket(bucket("a", "unknown"));
  src.add_bucket(bucket("b", "Unknown"));
  ScopedCapture logs(Level::Warn, "tm_sync::sync");
  auto r = sync_datastores(src.access, dst.access, true, std::string("Dev-42"), SyncSpec{});
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(logs.sink().count(" ! Bucket hostname/device ID was invalid, setting to device ID/hostname"), 1u);
  EXPECT_EQ(dst.ds.get_bucket("a")->hostname, "dev-42");
  EXPECT_EQ(dst.ds.get_bucket("b")->hostname, "unknown");
}

// Bucket "a" has a usable hostname and could be copied, yet the destination stays empty: one exact
// "unknown" refuses the whole call.
TEST_F(SelectionTest, PullRefusesUnknownHostnameBeforeCopyingAnything) {
  src.add_bucket(bucket("a", "host"));
  src.add_bucket(bucket("b", "unknown"));
  auto r = pull();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(),
            "Bucket 'b' has an unknown hostname/device ID and there is no source device ID to substitute; refusing to "
            "sync it without provenance");
  EXPECT_TRUE(dest_ids().empty());
}

// In contrast to an exact "unknown", a hostname that only becomes the sentinel through sanitising
// costs just its own bucket, and the call still succeeds.
TEST_F(SelectionTest, PullRefusesHostnamesWithoutProvenanceOneByOne) {
  src.add_bucket(bucket("a", "Unknown"));
  src.add_bucket(bucket("b", ""));
  src.add_bucket(bucket("c", "???"));
  src.add_bucket(bucket("d", "Work PC"));
  ScopedCapture logs(Level::Warn, "tm_sync::sync");
  auto r = pull();
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(logs.sink().count(
                " ! Skipping bucket 'c': Bucket 'c' hostname sanitizes to the unknown sentinel; refusing to sync it without "
                "provenance"),
            1u);
  EXPECT_EQ(logs.sink().count("hostname sanitizes to the unknown sentinel"), 3u);
  EXPECT_EQ(dest_ids(), (Strings{"d-synced-from-work_pc"}));
}

TEST_F(SelectionTest, PullNamesAndProbesInOrder) {
  src.add_bucket(bucket("tm-watcher-window_work-pc", "work-pc"));
  src.add_bucket(bucket("afk", "Work PC"));
  // Passes calls on to the real destination and notes them in order, so the result can be checked
  // in dst as well.
  RecordingAccess rec(dst.access);
  auto r = sync_datastores(src.access, rec, false, std::nullopt, SyncSpec{});
  ASSERT_TRUE(r.has_value()) << r.error();
  // Probes under the raw and the sanitised name, the scan (which lists the
  // destination once per call), creation and the read-back.
  Strings naming;
  // The prefix "get_bucket" also matches "get_buckets", which keeps the scan in the list.
  for (const auto& c : rec.calls)
    if (c.starts_with("get_bucket") || c.starts_with("create_bucket")) naming.push_back(c);
  // "Work PC" differs from its sanitised form "work_pc", so afk is probed under two names and then
  // scanned for. "work-pc" is unchanged by sanitising, so one probe is enough, and no second
  // listing follows.
  EXPECT_EQ(naming, (Strings{"get_bucket afk-synced-from-Work PC", "get_bucket afk-synced-from-work_pc", "get_buckets",
                             "create_bucket afk-synced-from-work_pc", "get_bucket afk-synced-from-work_pc",
                             "get_bucket tm-watcher-window_work-pc-synced-from-work-pc",
                             "create_bucket tm-watcher-window_work-pc-synced-from-work-pc",
                             "get_bucket tm-watcher-window_work-pc-synced-from-work-pc"}));
  auto b = dst.ds.get_bucket("tm-watcher-window_work-pc-synced-from-work-pc");
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(b->hostname, "work-pc");
  EXPECT_EQ(b->data[std::string(kOriginKey)], "work-pc");
  auto afk = dst.ds.get_bucket("afk-synced-from-work_pc");
  ASSERT_TRUE(afk.has_value());
  EXPECT_EQ(afk->hostname, "work_pc");
  EXPECT_EQ(afk->data[std::string(kOriginKey)], "Work PC");  // the raw origin is recorded
}

TEST_F(SelectionTest, PullReusesExistingNamesAndOlderSchemeBuckets) {
  src.add_bucket(bucket("w", "Work PC"));
  // An existing bucket under the raw name wins over creating one under "w-synced-from-work_pc".
  dst.add_bucket(bucket("w-synced-from-Work PC", "work_pc"));
  ASSERT_TRUE(pull().has_value());
  EXPECT_EQ(dest_ids(), (Strings{"w-synced-from-Work PC"}));

  // A second, separate destination is needed here: in the first one the bucket would be found by
  // name, before any search by origin.
  ScratchDir other;
  Store dst2(other.file("dst2.db"));
  // Neither probed name fits this bucket. It is found through its recorded origin: "WORK pc" and
  // the source's "Work PC" both sanitise to "work_pc".
  dst2.add_bucket(bucket("w-synced-from-old-name", "x", {{std::string(kOriginKey), "WORK pc"}}));
  ScopedCapture logs(Level::Info, "tm_sync::sync");
  ASSERT_TRUE(sync_datastores(src.access, dst2.access, false, std::nullopt, SyncSpec{}).has_value());
  EXPECT_EQ(logs.sink().count("   \u21a9  Reusing legacy-named bucket 'w-synced-from-old-name' for 'w'"), 1u);
  EXPECT_EQ(dst2.ds.get_buckets()->size(), 1u);
}

TEST_F(SelectionTest, AmbiguousOlderSchemeBucketsStopThatBucket) {
  src.add_bucket(bucket("w", "Work PC"));
  // "work pc" and "WORK.PC" both sanitise to "work_pc", so two buckets qualify and none is picked.
  // As "w" is the only source bucket, its failure is also the failure of the call, hence "all 1
  // buckets failed".
  dst.add_bucket(bucket("w-synced-from-one", "x", {{std::string(kOriginKey), "work pc"}}));
  dst.add_bucket(bucket("w-synced-from-two", "x", {{std::string(kOriginKey), "WORK.PC"}}));
  auto r = pull();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(),
            "all 1 buckets failed; last error: Cannot resolve destination for 'w': 2 legacy-named buckets share "
            "sanitized origin 'work_pc': [\"w-synced-from-one\", \"w-synced-from-two\"]; deduplicate manually");
  EXPECT_EQ(dest_ids().size(), 2u);
}

TEST_F(SelectionTest, NonStringOriginFailsThatBucketAlone) {
  src.add_bucket(bucket("a", "h", {{std::string(kOriginKey), 5}}));
  src.add_bucket(bucket("b", "h"));
  src.add_bucket(bucket("c", "h"));
  src.add("b", {event("2024-05-01T00:00:00Z", 60, Json::object())});
  auto r = pull();
  ASSERT_TRUE(r.has_value()) << r.error();
  // Bucket "a" has the number 5 as its origin and drops out of the reports, while the other two
  // are still copied. "c" comes first because it has no events, and "b" follows with its one.
  ASSERT_EQ(r->size(), 2u);
  EXPECT_EQ((*r)[0].bucket_id, "c-synced-from-h");
  EXPECT_EQ((*r)[1], (BucketReport{"b-synced-from-h", 1, std::nullopt}));
}

TEST_F(SelectionTest, AllBucketsFailingFailsTheCall) {
  for (const char* id : {"a", "b", "c"}) src.add_bucket(bucket(id, "h", {{std::string(kOriginKey), 5}}));
  auto r = pull();
  ASSERT_FALSE(r.has_value());
  // The error names "c", the last one tried, which shows that the earlier failures did not end the
  // loop.
  EXPECT_EQ(r.error(), "all 3 buckets failed; last error: Bucket 'c' has a non-string $tm.sync.origin: 5");
}

TEST_F(SelectionTest, HostsThatSanitiseAlikeNeverShareABucket) {
  src.add_bucket(bucket("w", "Work PC"));
  // Both peers' events share time and duration and differ only in "from", which later tells whose
  // event sits in which bucket.
  src.add("w", {event("2024-05-01T00:00:00Z", 60, {{"from", "a"}})});
  ScratchDir other;
  Store peer_b(other.file("b.db"));
  peer_b.add_bucket(bucket("w", "work_pc"));
  peer_b.add("w", {event("2024-05-01T00:00:00Z", 60, {{"from", "b"}})});
  auto pull_b = [&] { return sync_datastores(peer_b.access, dst.access, false, std::nullopt, SyncSpec{}, std::string("dev-b")); };

  // The second pass must resolve to the same two buckets and add nothing: there are still two ids
  // and one event in each afterwards.
  for (int pass = 0; pass < 2; ++pass) {
    ASSERT_TRUE(pull(std::string("dev-a")).has_value());
    ASSERT_TRUE(pull_b().has_value());
  }
  EXPECT_EQ(dest_ids(), (Strings{"w-synced-from-work_pc", "w-synced-from-work_pc-dev-b"}));
  auto a = dst.events("w-synced-from-work_pc");
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(a[0].data["from"], "a");
  auto b = dst.events("w-synced-from-work_pc-dev-b");
  ASSERT_EQ(b.size(), 1u);
  EXPECT_EQ(b[0].data["from"], "b");
  // The recorded device id tells the two peers apart. "dev-a" came first and holds the plain name,
  // so "dev-b" gets the name with its id appended.
  EXPECT_EQ(dst.ds.get_bucket("w-synced-from-work_pc")->data[std::string(kOriginDeviceKey)], "dev-a");
  EXPECT_EQ(dst.ds.get_bucket("w-synced-from-work_pc-dev-b")->data[std::string(kOriginDeviceKey)], "dev-b");
}

TEST_F(SelectionTest, PushDropsOriginKeysFromCreatedBuckets) {
  src.add_bucket(bucket("w", "My PC", {{std::string(kOriginKey), "x"}, {std::string(kOriginDeviceKey), "d"}, {"k", 1}}));
  ASSERT_TRUE(sync_datastores(src.access, dst.access, true, std::string("dev"), SyncSpec{}).has_value());
  auto b = dst.ds.get_bucket("w");
  ASSERT_TRUE(b.has_value());
  // Comparing the whole JSON text proves that both origin keys are gone and that the unrelated "k"
  // survives.
  EXPECT_EQ(tm_models::to_json_text(b->data), "{\"k\":1}");
  EXPECT_EQ(b->hostname, "my_pc");
}

}  // namespace
}  // namespace tm_sync
