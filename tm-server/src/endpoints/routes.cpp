#include "tm_server/endpoints/routes.hpp"

namespace tm_server::endpoints {

std::vector<std::pair<std::string, std::vector<Route>>> api_route_table() {
  // Resource routes join this table as they are built.
  return {};
}

}  // namespace tm_server::endpoints
