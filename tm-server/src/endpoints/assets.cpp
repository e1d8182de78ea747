/*
 * Finds web UI files and prepares what is needed to serve them. A lookup tries the configured
 * folder first and falls back to the table embedded in the program, so a folder may override
 * single files. The other functions are independent helpers: they pick a content type, turn
 * request segments into a route path, and build the page shown when there is no index.html.
 */
#include "tm_server/endpoints/assets.hpp"

#include <algorithm>

#include "tm_platform/ascii.hpp"
#include "tm_platform/file_read.hpp"
#include "tm_platform/utf8.hpp"

namespace tm_server::endpoints {

namespace detail {
// Written by the build (see cmake/embed_webui.cmake).
extern const AssetEntry kAssets[];
// The binary search below needs this table sorted by path in byte order; an entry out of place
// could be missed.
extern const std::size_t kAssetCount;
}  // namespace detail

std::span<const AssetEntry> builtin_assets() { return {detail::kAssets, detail::kAssetCount}; }

const AssetEntry* find_builtin_asset(std::string_view path) {
  std::string p(path);
  // Table keys are compared with forward slashes, so "js\app.js" is looked up as "js/app.js".
  std::replace(p.begin(), p.end(), '\\', '/');
  auto table = builtin_assets();
  auto it = std::lower_bound(table.begin(), table.end(), p,
                             [](const AssetEntry& e, const std::string& key) { return e.path < key; });
  // lower_bound gives the first entry not less than the key, which may be a different path, so
  // equality still has to be checked.
  if (it != table.end() && it->path == p) return &*it;
  return nullptr;
}

std::optional<std::string> get_file(const std::optional<std::string>& folder, std::string_view path) {
  if (folder) {
    if (auto bytes = tm_platform::read_file_within(*folder, path)) return bytes;
  }
  if (const AssetEntry* e = find_builtin_asset(path)) return std::string(e->data);
  return std::nullopt;
}

// Loads the whole file just to learn whether it is there, so it costs as much as serving it.
bool index_exists(const std::optional<std::string>& folder) { return get_file(folder, "index.html").has_value(); }

std::string_view content_type_for(std::string_view path) {
  // Only the last path segment is searched for a dot: "v1.2/readme" has no extension and falls to
  // the octet-stream default.
  std::string_view last = path.substr(path.find_last_of('/') == std::string_view::npos ? 0 : path.find_last_of('/') + 1);
  auto dot = last.find_last_of('.');
  if (dot == std::string_view::npos) return "application/octet-stream";
  // The table keys are lower case, so "LOGO.PNG" is lowered to "png" before the comparison. New
  // rows have to be lower case too.
  std::string ext = tm_platform::ascii_lowered(std::string(last.substr(dot + 1)));
  struct Row { std::string_view ext, type; };
  static constexpr Row kTypes[] = {
      {"html", "text/html; charset=utf-8"}, {"htm", "text/html; charset=utf-8"},
      {"css", "text/css; charset=utf-8"},   {"js", "text/javascript"},
      {"mjs", "text/javascript"},           {"json", "application/json"},
      {"png", "image/png"},                 {"svg", "image/svg+xml"},
      {"ico", "image/x-icon"},              {"woff", "application/font-woff"},
      {"woff2", "font/woff2"},              {"txt", "text/plain; charset=utf-8"},
      {"jpg", "image/jpeg"},                {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},                 {"webp", "image/webp"},
      {"wasm", "application/wasm"},         {"ttf", "font/ttf"},
      {"otf", "font/otf"},                  {"webmanifest", "application/manifest+json"},
  };
  for (const auto& r : kTypes) {
    if (r.ext == ext) return r.type;
  }
  return "application/octet-stream";
}

std::string escape_html(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      // Each character is looked at once and the output is never rescanned, so the ampersands of
      // inserted entities are not escaped again.
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

std::string missing_index_page(const std::optional<std::string>& folder) {
  // A folder name may hold bytes that are not UTF-8. They are made printable first, and the result
  // is escaped before it goes into the HTML.
  std::string shown = folder ? tm_platform::utf8_lossy(*folder) : "(none; --webpath not set)";
  return "<!DOCTYPE html><html><head><title>Timora: web UI missing</title></head><body><h1>The web UI is not "
         "installed</h1><p>tm-server is running, but this build has no <code>index.html</code>, neither embedded "
         "nor in the <code>--webpath</code> directory that was checked: <code>" +
         escape_html(shown) +
         "</code>.</p><p>The API still works: <a href=\"/api/0/info\">/api/0/info</a>. Build with "
         "<code>TM_WEBUI_DIR</code> pointing at a built tm-webui, or pass <code>--webpath</code>. See the "
         "<a href=\"https://timora.invalid/docs\">docs</a>.</p></body></html>";
}

// Joins the segments under the prefix, resolving dot segments on the way: "/ui" with "a", "..",
// "b" gives "/ui/b". No usable segments gives the prefix alone, while nullopt means a segment was
// refused.
std::optional<std::string> folder_route_path(std::string_view prefix, const std::vector<std::string>& segments) {
  std::vector<std::string_view> kept;
  for (const auto& s : segments) {
    if (s == "..") {
      // A ".." with nothing left to drop is ignored, so the path cannot climb above the prefix.
      if (!kept.empty()) kept.pop_back();
      continue;
    }
    if (s.empty() || s == ".") continue;
    // Must come after the "." and ".." cases, which the leading-dot test would otherwise refuse. A
    // segment is judged when it is met, so ".git" followed by ".." is still refused.
    if (s.starts_with('.') || s.starts_with('*') || s.ends_with(':') || s.ends_with('<') || s.ends_with('>') ||
        s.find_first_of("/\\:") != std::string::npos)
      return std::nullopt;
    kept.push_back(s);
  }
  std::string out(prefix);
  for (auto s : kept) {
    out.push_back('/');
    out += s;
  }
  return out;
}

}  // namespace tm_server::endpoints
