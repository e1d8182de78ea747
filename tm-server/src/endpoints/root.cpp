/*
 * Serves the web interface's files: the index page at "/", a few single files at the root and four
 * folders. Apart from the index, each route works out a path and hands it to serve_asset, which
 * looks it up through get_file under the asset path of the shared ServerState. The state must be
 * managed by the server before a request arrives, or the handlers answer 500.
 */
#include "tm_server/endpoints/root.hpp"

#include "tm_server/endpoints/assets.hpp"
#include "tm_server/endpoints/server_state.hpp"

namespace tm_server::endpoints {
namespace {

Outcome serve_asset(Request& req, const std::string& path) {
  auto* state = req.state<ServerState>();
  if (!state) return Outcome::error(500);
  auto bytes = get_file(state->asset_path, path);
  // A missing file forwards with 404 instead of answering, so the reply is left to whatever
  // handles that status.
  if (!bytes) return Outcome::forward(404);
  return Outcome::success(Response::sized(200, std::string(content_type_for(path)), std::move(*bytes)));
}

Route file_route(std::string path, std::string name) {
  // Drops the leading slash for the lookup: "/favicon.ico" is the route, "favicon.ico" the file.
  // This has to come before `path` is moved into the Route.
  std::string file = path.substr(1);
  return Route("GET", std::move(path), [file](Request& req) { return serve_asset(req, file); }).named(std::move(name));
}

Route folder_route(std::string folder, std::string name) {
  return Route("GET", "/" + folder + "/<file..>", [folder](Request& req) {
                 const auto* segs = req.param_segments("file");
                 auto path = folder_route_path(folder, segs ? *segs : std::vector<std::string>{});
                 // No path could be made from the segments, so nothing is looked up and the
                 // request is forwarded with 422, apart from the 404 of a file that is not found.
                 if (!path) return Outcome::forward(422);
                 return serve_asset(req, *path);
               }).named(std::move(name));
}

}  // namespace

std::vector<Route> root_routes() {
  Route index = Route("GET", "/", [](Request& req) {
                auto* state = req.state<ServerState>();
                if (!state) return Outcome::error(500);
                if (auto bytes = get_file(state->asset_path, "index.html"))
                  return Outcome::success(Response::sized(200, "text/html; charset=utf-8", std::move(*bytes)));
                // Without an index page the browser gets a 503 page built from the asset path, not
                // a forward as for the other files.
                return Outcome::success(
                    Response::sized(503, "text/html; charset=utf-8", missing_index_page(state->asset_path)));
              }).named("root_index");
  std::vector<Route> out;
  out.push_back(std::move(index));
  out.push_back(file_route("/favicon.ico", "root_favicon"));
  out.push_back(folder_route("fonts", "root_fonts"));
  out.push_back(folder_route("css", "root_css"));
  out.push_back(folder_route("js", "root_js"));
  out.push_back(folder_route("static", "root_static"));
  out.push_back(file_route("/dark.css", "root_dark"));
  out.push_back(file_route("/logo.png", "root_logo"));
  out.push_back(file_route("/manifest.json", "root_manifest"));
  return out;
}

}  // namespace tm_server::endpoints
