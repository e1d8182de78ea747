/*
 * Sets up the state that request handlers share: it takes over the datastore, creates one query
 * cache and one set of import locks, and looks up the staging folder once.
 */
#include "tm_server/endpoints/server_state.hpp"

#include "bucket_locks.hpp"
#include "tm_platform/staging_file.hpp"

namespace tm_server::endpoints {

ServerState::ServerState(tm_datastore::Datastore ds, std::optional<std::string> asset, std::string id)
    : datastore(std::move(ds)),
      device_id(std::move(id)),
      asset_path(std::move(asset)),
      cache(std::make_shared<QueryCache>()),
      import_locks(std::make_shared<BucketLocks>()),
      staging_folder(tm_platform::staging_folder()) {}

}  // namespace tm_server::endpoints
