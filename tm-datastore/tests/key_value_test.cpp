/*
 * Exercises the key-value table directly on a connection: writing replaces, reading tells a
 * missing key from an unreadable value, and listing returns only keys under the settings prefix.
 */
#include "store_fixture.hpp"
#include "key_value.hpp"

namespace tm_datastore {
namespace {

using namespace tm_datastore::testing;

using KeyValue = StoreTest;

TEST_F(KeyValue, ReadWriteReplaceAndDelete) {
  EXPECT_EQ(get_value(*conn, "settings.x").error(), DatastoreError::no_such_key("settings.x"));
  ok(insert_value_at(*conn, "settings.x", "1", 1704067200));
  // Writing an existing key replaces both value and time, so the table still holds one row.
  ok(insert_value_at(*conn, "settings.x", "2", 1704067300));
  EXPECT_EQ(ok(get_value(*conn, "settings.x")), "2");
  EXPECT_EQ(*conn->query_i64("SELECT count(*) FROM key_value"), 1);
  EXPECT_EQ(*conn->query_i64("SELECT last_modified FROM key_value"), 1704067300);
  ok(insert_value(*conn, "settings.empty", ""));
  // An empty value is a value and is not reported as a missing key.
  EXPECT_EQ(ok(get_value(*conn, "settings.empty")), "");
  ok(delete_key_value(*conn, "settings.x"));
  // Deleting a key that does not exist succeeds.
  ok(delete_key_value(*conn, "settings.never"));
  EXPECT_EQ(get_value(*conn, "settings.x").error(), DatastoreError::no_such_key("settings.x"));
}

TEST_F(KeyValue, InsertStampsTheCurrentWholeSecond) {
  // The clock is read before and after the insert, so the test holds even if a second passes in
  // between.
  auto before = tm_models::Instant::now().unix_seconds();
  ok(insert_value(*conn, "k", "v"));
  auto stamped = *conn->query_i64("SELECT last_modified FROM key_value WHERE key = 'k'");
  EXPECT_GE(stamped, before);
  EXPECT_LE(stamped, tm_models::Instant::now().unix_seconds());
}

TEST_F(KeyValue, NullValueIsAReadFailure) {
  ASSERT_TRUE(conn->execute_batch("INSERT INTO key_value VALUES ('settings.null', NULL, 0)").has_value());
  EXPECT_EQ(get_value(*conn, "settings.null").error(), DatastoreError::internal("Get value query failed for key settings.null"));
  // One NULL value fails the whole listing; the row is not skipped.
  EXPECT_EQ(get_key_values(*conn, "%").error(), DatastoreError::internal("Failed to get settings"));
}

TEST_F(KeyValue, ListingKeepsOnlySettingsKeysThatMatchThePattern) {
  for (const char* k : {"settings.a", "settings.ab", "Settings.a", "windows_python_recovery", "settings.b"})
    ok(insert_value(*conn, k, std::string("v-") + k));
  // The pattern follows SQL LIKE, where % matches a run of characters, _ exactly one, and ASCII
  // case is ignored. The prefix check does respect case, which is why Settings.a is missing even
  // for %. Quotes in a pattern are ordinary characters to match.
  struct Case {
    const char* pattern;
    std::vector<std::string> keys;
  } cases[] = {
      {"settings.%", {"settings.a", "settings.ab", "settings.b"}},
      {"%", {"settings.a", "settings.ab", "settings.b"}},
      {"settings._", {"settings.a", "settings.b"}},
      {"SETTINGS.A", {"settings.a"}},
      {"' OR 1=1 --", {}},
  };
  for (const auto& c : cases) {
    auto got = ok(get_key_values(*conn, c.pattern));
    std::vector<std::string> keys;
    for (const auto& [k, v] : got) {
      keys.push_back(k);
      EXPECT_EQ(v, "v-" + k);
    }
    EXPECT_EQ(keys, c.keys) << c.pattern;
  }
}

}  // namespace
}  // namespace tm_datastore
