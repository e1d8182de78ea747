// The web client's files: looked up in the --webpath folder first, then in
// the table the build embedded from TM_WEBUI_DIR.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tm_server::endpoints {

struct AssetEntry {
  std::string_view path;  // relative, "/"-separated, no leading "/"
  std::optional<std::uint64_t> last_modified;
  std::optional<std::uint64_t> created;
  const unsigned char* sha256;  // 32 bytes
  std::string_view data;
};

// The embedded table, sorted by path in byte order (empty when the build had
// no TM_WEBUI_DIR).
std::span<const AssetEntry> builtin_assets();

// Binary search after turning "\" into "/"; no other normalisation.
const AssetEntry* find_builtin_asset(std::string_view path);

// The file from `folder` (when given and readable, and the resolved file lies
// inside the folder), else from the embedded table; nullopt in neither.
// Never fails; thread-safe.
std::optional<std::string> get_file(const std::optional<std::string>& folder, std::string_view path);
bool index_exists(const std::optional<std::string>& folder);

// Content type by the extension of the last segment, ignoring ASCII case;
// "application/octet-stream" when unknown.
std::string_view content_type_for(std::string_view path);

// "&", "<", ">" and '"' replaced by entities, ampersand first.
std::string escape_html(std::string_view text);

// The page served with 503 at "/" when no index page exists.
std::string missing_index_page(const std::optional<std::string>& folder);

// The relative path of a folder route: `prefix` then the decoded segments.
// ".." drops the previous segment; a segment that begins with "." or "*",
// ends with ":", "<" or ">", or holds "/", "\" or ":" refuses the whole
// path (nullopt, answered 422).
std::optional<std::string> folder_route_path(std::string_view prefix, const std::vector<std::string>& segments);

}  // namespace tm_server::endpoints
