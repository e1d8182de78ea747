/*
 * Serves files below a folder through a catch-all GET route. The request's segments are reduced to
 * a relative path, which is tried as a file and then as a directory with an index; when neither
 * can be read, the request is forwarded with 404.
 */
#include "tm_http/static_files.hpp"

#include "tm_platform/file_read.hpp"

namespace tm_http {

std::optional<std::string> static_relative_path(const std::vector<std::string>& segments) {
  std::vector<std::string_view> parts;
  for (const auto& s : segments) {
    // Tested before the leading-dot rule, which would refuse it. It removes the previous segment
    // and does nothing at the top: "a", "..", "b" gives "b".
    if (s == "..") {
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    if (s.starts_with('.') || s.starts_with('*') || s.ends_with(':') || s.ends_with('<') || s.ends_with('>') ||
        s.find('/') != std::string::npos || s.find('\\') != std::string::npos || s.find('\0') != std::string::npos)
      return std::nullopt;
    parts.push_back(s);
  }
  std::string out;
  for (auto p : parts) {
    if (!out.empty()) out += '/';
    out += p;
  }
  return out;
}

Route static_file_route(std::string folder, ContentTypeFn content_type, std::int64_t rank) {
  return Route("GET", "/<path..>",
               [folder = std::move(folder), content_type = std::move(content_type)](Request& req) {
                 const auto* segs = req.param_segments("path");
                 auto rel = segs ? static_relative_path(*segs) : std::nullopt;
                 if (!rel) return Outcome::forward(404);
                 // For "docs" this tries "docs", then "docs/index.html". The type below follows
                 // the candidate found, not the requested path.
                 for (const std::string& candidate : {*rel, rel->empty() ? "index.html" : *rel + "/index.html"}) {
                   auto data = tm_platform::read_file_within(folder, candidate);
                   if (!data) continue;
                   std::string type(content_type ? content_type(candidate) : "application/octet-stream");
                   return Outcome::success(Response::sized(200, std::move(type), std::move(*data)));
                 }
                 return Outcome::forward(404);
               })
      .ranked(rank)
      .named("static files");
}

}  // namespace tm_http
