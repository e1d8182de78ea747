#include "tm_server/endpoints/server_state.hpp"

namespace tm_server::endpoints {

ServerState::ServerState(tm_datastore::Datastore ds, std::optional<std::string> asset, std::string id)
    : datastore(std::move(ds)),
      device_id(std::move(id)),
      asset_path(std::move(asset)),
      cache(std::make_shared<QueryCache>()) {}

}  // namespace tm_server::endpoints
