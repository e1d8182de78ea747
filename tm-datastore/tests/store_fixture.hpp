// A migrated database file with its instance, for the store tests.
#pragma once

#include "test_support.hpp"
#include "instance.hpp"

namespace tm_datastore::testing {

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path = dir.file("store.db");
    conn = raw(path);
    inst.emplace(ok(DatastoreInstance::migrate(*conn, true)));
    // These tests check results, not durability.
    ASSERT_TRUE(conn->execute_batch("PRAGMA journal_mode=WAL; PRAGMA synchronous=OFF").has_value());
  }
  void add_bucket(const std::string& id, const std::string& type = "test") { ok(inst->create_bucket(*conn, bucket(id, type))); }
  std::vector<tm_models::Event> all(const std::string& id, EventReadMode mode = EventReadMode::Raw) {
    return ok(inst->get_events(*conn, id, std::nullopt, std::nullopt, std::nullopt, mode));
  }

  TempDir dir;
  std::string path;
  std::unique_ptr<Connection> conn;
  std::optional<DatastoreInstance> inst;
};

}  // namespace tm_datastore::testing
