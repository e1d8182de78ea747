// A static-file server for one folder, mounted like any route list.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "tm_http/route.hpp"

namespace tm_http {

// Content type of a file by its path (its extension).
using ContentTypeFn = std::function<std::string_view(std::string_view path)>;

// One route, GET "/<path..>" with `rank`, serving the files below `folder`:
// a path that names a folder serves its "index.html"; folder paths are not
// redirected; a path with a segment that begins with "." or "*", ends with
// ":", "<" or ">", or holds "\" is not served; ".." drops the segment
// before it. Files are read whole; a file whose resolved path lies outside
// the folder (through a link) is not served. Anything not served forwards
// with 404. Thread-safe.
Route static_file_route(std::string folder, ContentTypeFn content_type, std::int64_t rank = 10);

// The relative path from decoded segments under the rules above; nullopt
// for a refused segment.
std::optional<std::string> static_relative_path(const std::vector<std::string>& segments);

}  // namespace tm_http
