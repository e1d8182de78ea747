/*
 * Checks the JSON lease that a notifier keeps on disk: its exact text, its path, how it is
 * replaced and who may remove it. A lease starts from CapabilityLease::fresh and reaches the file
 * either directly through write_lease or through a LeaseRecord, which goes from install to update
 * to retire. The path comes from the environment, so tests that touch the disk set XDG_DATA_HOME
 * to a temporary folder before the first write.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <unistd.h>

#include "tm_models/timestamp.hpp"
#include "tm_notify/lease.hpp"
#include "tm_testsupport/env_var.hpp"
#include "tm_testsupport/temp_dir.hpp"

namespace tm_notify {
namespace {

namespace fs = std::filesystem;
using tm_models::Instant;

// Read in binary so that the comparison with to_json() is byte for byte; a missing file gives an
// empty string.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// value() throws on text that does not parse, so a mistyped time fails the test instead of passing
// as some other time.
Instant at(const char* text) { return tm_models::parse_timestamp(text).value(); }

TEST(Lease, ExactLayout) {
  CapabilityLease l = CapabilityLease::fresh("host-1", at("2026-12-27T01:02:03.123456789Z"));
  // fresh() fills in the pid of the running process, which has to be replaced before the whole
  // text can be compared.
  l.owner.pid = 4242;
  EXPECT_EQ(l.to_json(), R"({
  "capability": "tm-notify",
  "schema_version": 1,
  "desired_state": "enabled",
  "effective_state": "running",
  "owner": {
    "process": "tm-notify",
    "pid": 4242,
    "hostname": "host-1"
  },
  "heartbeat": {
    "last": "2026-12-27T01:02:03.123456789Z",
    "expiry_after_seconds": 120
  },
  "delivery_receipt": {
    "last_successful": null,
    "last_payload": null
  }
})");
  // The fraction has as many digits as the time needs, in groups of three: none for a whole
  // second, .500 for half a second, and nine digits in the text above.
  l.heartbeat.last = at("2026-12-27T01:02:03Z");
  l.delivery_receipt.last_successful = at("2026-12-27T01:02:04.5Z");
  l.delivery_receipt.last_payload = DeliveryPayload{"X \"quoted\"", "T"};
  std::string text = l.to_json();
  EXPECT_NE(text.find("    \"last\": \"2026-12-27T01:02:03Z\",\n"), std::string::npos) << text;
  EXPECT_NE(text.find("    \"last_successful\": \"2026-12-27T01:02:04.500Z\",\n"
                      "    \"last_payload\": {\n"
                      "      \"sender\": \"X \\\"quoted\\\"\",\n"
                      "      \"title\": \"T\"\n"
                      "    }\n"
                      "  }\n}"),
            std::string::npos)
      << text;
  // An absent sender keeps its key with null as the value, so readers find the same members in
  // each receipt.
  l.delivery_receipt.last_payload = DeliveryPayload{std::nullopt, "T"};
  EXPECT_NE(l.to_json().find("\"sender\": null,\n"), std::string::npos);
  EXPECT_EQ(CapabilityLease::fresh("h", Instant::now()).owner.pid, static_cast<std::uint32_t>(::getpid()));
}

TEST(Lease, WrittenThroughTheTemporaryName) {
  tm_testsupport::TempDir home{"tm-notify-lease"};
  tm_testsupport::EnvVar data("XDG_DATA_HOME", home.path());
  fs::path want = home.dir() / "timora" / "tm-notify" / "lease.json";
  EXPECT_EQ(lease_path().value(), want);
  CapabilityLease l = CapabilityLease::fresh("h", at("2026-12-27T00:00:00Z"));
  ASSERT_TRUE(write_lease(l).has_value());
  EXPECT_EQ(slurp(want), l.to_json());
  // The pid in the name keeps two services that write at the same time out of each other's
  // temporary file.
  const fs::path mine = want.parent_path() / ("lease.json." + std::to_string(::getpid()) + ".tmp");
  EXPECT_EQ(lease_temporary_path(want, static_cast<std::uint32_t>(::getpid())), mine);
  EXPECT_EQ(lease_temporary_path(want, 7), want.parent_path() / "lease.json.7.tmp");
  EXPECT_FALSE(fs::exists(mine));

  // Another process's temporary file is neither used nor removed.
  std::ofstream(want.parent_path() / "lease.json.7.tmp") << "half";
  ASSERT_TRUE(write_lease(l).has_value());
  EXPECT_EQ(slurp(want.parent_path() / "lease.json.7.tmp"), "half");
  EXPECT_EQ(slurp(want), l.to_json());

  // A temporary name that cannot be written leaves the old file whole.
  fs::create_directory(mine);
  // Changed so that the file would show it if the failed write had touched the lease.
  l.owner.hostname = "other";
  auto failed = write_lease(l);
  EXPECT_FALSE(failed.has_value());
  EXPECT_NE(slurp(want).find("\"hostname\": \"h\""), std::string::npos);

  // Both variables have to go, since HOME is the fallback when XDG_DATA_HOME is not set.
  tm_testsupport::EnvVar none("XDG_DATA_HOME", std::nullopt);
  tm_testsupport::EnvVar no_home("HOME", std::nullopt);
  EXPECT_EQ(lease_path().error().message, "Failed to get local data dir");
}

TEST(Lease, AFolderThatCannotBeMadeIsNamed) {
  tm_testsupport::TempDir home{"tm-notify-lease-file"};
  std::ofstream(home.dir() / "file") << "x";
  // The data folder is a regular file here, so no folder can be made below it; the error must name
  // the full path that was wanted.
  tm_testsupport::EnvVar data("XDG_DATA_HOME", (home.dir() / "file").string());
  auto r = lease_path();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "Not a directory (os error 20) (creating the lease folder " +
                                   (home.dir() / "file" / "timora" / "tm-notify").string() + ")");
}

TEST(Lease, RetiredLeaseIsGoneAndStaysGone) {
  tm_testsupport::TempDir home{"tm-notify-lease"};
  tm_testsupport::EnvVar data("XDG_DATA_HOME", home.path());
  fs::path file = home.dir() / "timora" / "tm-notify" / "lease.json";
  LeaseRecord record;
  EXPECT_FALSE(record.update([](CapabilityLease&) {}).has_value()) << "nothing installed yet";
  record.install(CapabilityLease::fresh("h", Instant::now()));
  record.install(CapabilityLease::fresh("second", Instant::now()));  // discarded
  // The change is made to the lease that the record holds, which is then written. The host name
  // checked below shows that the first install was kept.
  auto w = record.update([](CapabilityLease& l) { l.owner.process += "!"; });
  ASSERT_TRUE(w && *w);
  EXPECT_NE(slurp(file).find("\"hostname\": \"h\""), std::string::npos) << slurp(file);
  EXPECT_NE(slurp(file).find("\"tm-notify!\""), std::string::npos) << slurp(file);
  ASSERT_TRUE(record.retire().has_value());
  EXPECT_FALSE(fs::exists(file));
  // After retire() an update finds no lease, so a late heartbeat or receipt cannot bring the file
  // back.
  EXPECT_FALSE(record.update([](CapabilityLease&) {}).has_value());
  EXPECT_FALSE(fs::exists(file));
  EXPECT_TRUE(record.retire().has_value()) << "a missing file is no error";
}

// Two services of one user share the file: a service removes it only while
// it holds what that service wrote last.
TEST(Lease, AServiceRemovesOnlyItsOwnLease) {
  tm_testsupport::TempDir home{"tm-notify-two-leases"};
  tm_testsupport::EnvVar data("XDG_DATA_HOME", home.path());
  fs::path file = home.dir() / "timora" / "tm-notify" / "lease.json";
  // Both records live in this process and share its pid, so only the rest of the lease tells them
  // apart.
  LeaseRecord first, second;
  first.install(CapabilityLease::fresh("first", Instant::now()));
  second.install(CapabilityLease::fresh("second", Instant::now()));
  ASSERT_TRUE(*first.update([](CapabilityLease&) {}));
  ASSERT_TRUE(*second.update([](CapabilityLease&) {}));
  // The file goes from first to second and back to first, so the second record has written before
  // but no longer owns what is there.
  ASSERT_TRUE(*first.update([](CapabilityLease& l) { l.heartbeat.last = Instant::now(); }));  // the first's again
  const std::string firsts = slurp(file);
  ASSERT_NE(firsts.find("\"first\""), std::string::npos);

  ASSERT_TRUE(second.retire().has_value());
  EXPECT_EQ(slurp(file), firsts) << "the second service left the first's lease alone";
  ASSERT_TRUE(first.retire().has_value());
  EXPECT_FALSE(fs::exists(file));

  // Another process's lease, with our host name and the same times.
  LeaseRecord mine;
  CapabilityLease ours = CapabilityLease::fresh("h", at("2026-12-27T01:02:03Z"));
  mine.install(ours);
  ASSERT_TRUE(*mine.update([](CapabilityLease&) {}));
  CapabilityLease theirs = ours;
  // The pid is the only difference, so retire() must not decide by host name and times alone.
  theirs.owner.pid = ours.owner.pid + 1;
  ASSERT_TRUE(write_lease(theirs).has_value());
  ASSERT_TRUE(mine.retire().has_value());
  EXPECT_TRUE(fs::exists(file)) << "another pid's lease stays";

  // Its lease was installed but never written, so there is nothing of its own to remove, and
  // retire() still succeeds.
  LeaseRecord never_wrote;
  never_wrote.install(ours);
  ASSERT_TRUE(never_wrote.retire().has_value());
  EXPECT_TRUE(fs::exists(file));
}

}  // namespace
}  // namespace tm_notify
