/*
 * Lists the API's route groups with the base path each is mounted under; build_http_server walks
 * the list in order and mounts each entry.
 */
#include "tm_server/endpoints/routes.hpp"

#include "tm_server/endpoints/bucket.hpp"
#include "tm_server/endpoints/export.hpp"
#include "tm_server/endpoints/import.hpp"
#include "tm_server/endpoints/query.hpp"
#include "tm_server/endpoints/settings.hpp"

namespace tm_server::endpoints {

std::vector<std::pair<std::string, std::vector<Route>>> api_route_table() {
  // Resource routes join this table as they are built.
  std::vector<std::pair<std::string, std::vector<Route>>> table;
  // Two entries share this base, so the table is a vector of pairs: a map keyed by base would keep
  // only one of them.
  table.emplace_back("/api/0/buckets", bucket_routes());
  table.emplace_back("/api/0/buckets", bucket_export_routes());
  table.emplace_back("/api/0/query", query_routes());
  table.emplace_back("/api/0/import", import_routes());
  table.emplace_back("/api/0/export", export_routes());
  table.emplace_back("/api/0/settings", settings_routes());
  return table;
}

}  // namespace tm_server::endpoints
