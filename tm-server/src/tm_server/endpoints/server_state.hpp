// The shared state every handler borrows: datastore handles, the device
// identifier, the web-client folder, the query settings, the query cache and
// the flush lock of the querying handler. Always owned by a shared_ptr: an
// answer that comes later holds it weakly (weak_from_this()), so it never
// touches a state that is gone.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "tm_datastore/datastore.hpp"
#include "tm_server/endpoints/query_cache.hpp"

namespace tm_server::endpoints {

class BucketLocks;

struct ServerState : std::enable_shared_from_this<ServerState> {
  // The writer, the read-only reader (queries and exports, when one could be opened),
  // the identifier, the --webpath folder.
  ServerState(tm_datastore::Datastore datastore, std::optional<std::string> asset_path, std::string device_id);

  tm_datastore::Datastore datastore;
  std::optional<tm_datastore::Datastore> reader;
  std::string device_id;
  std::optional<std::string> asset_path;
  // The time budget of one query request in seconds; 0: none.
  std::uint64_t query_timeout_secs = 300;
  std::shared_ptr<QueryCache> cache;
  // Held by the query handler while it decides whether the writer must commit.
  std::mutex flush_lock;
  // One import at a time per bucket, so that concurrent imports of one
  // document leave each event once.
  std::shared_ptr<BucketLocks> import_locks;
  bool cache_enabled = true;
  // Where listings and downloads stage their documents: the database's own
  // folder at start-up, so that they need no room in TMPDIR.
  std::filesystem::path staging_folder;
};

}  // namespace tm_server::endpoints
