/*
 * Builds the three kinds of handler outcome and turns a mount base plus a route into a pattern
 * that requests can be tested against. Mounting joins the two paths, compiles the path into
 * static, single-parameter and rest segments, and settles the rank. Matching then walks those
 * segments beside the request's own; the overload that fills parameters first runs the plain test
 * and relies on its result.
 */
#include "tm_http/route.hpp"

#include <fmt/format.h>

#include "tm_http/headers.hpp"
#include "tm_platform/ascii.hpp"

namespace tm_http {

Outcome Outcome::success(Response response) {
  Outcome o;
  o.kind_ = Kind::Success;
  // Read before the response is moved from on the next line.
  o.status_ = response.status;
  o.response_ = std::move(response);
  return o;
}
Outcome Outcome::forward(int status) {
  Outcome o;
  o.kind_ = Kind::Forward;
  o.status_ = status;
  return o;
}
Outcome Outcome::error(int status) {
  Outcome o;
  o.kind_ = Kind::Error;
  o.status_ = status;
  return o;
}

bool method_has_payload(std::string_view method) { return method == "POST" || method == "PUT" || method == "PATCH"; }

namespace {

// Empty pieces are dropped, so "/a//b/" gives "a" and "b", and an empty input gives nothing. The
// views point into the caller's text, which must outlive them.
std::vector<std::string_view> split_nonempty(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i <= s.size()) {
    auto j = s.find(sep, i);
    if (j == std::string_view::npos) j = s.size();
    if (j > i) out.push_back(s.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

bool is_dynamic(std::string_view part) { return part.size() >= 2 && part.front() == '<' && part.back() == '>'; }

// 0 static, 1 partial, 2 wild, 3 none
int colour(const std::vector<std::string_view>& parts, bool none_when_empty) {
  // A path without segments ("/") counts as static, while a missing query gets a value of its own,
  // 3.
  if (parts.empty()) return none_when_empty ? 3 : 0;
  std::size_t dynamic = 0;
  for (auto p : parts) dynamic += is_dynamic(p);
  if (dynamic == 0) return 0;
  if (dynamic == parts.size()) return 2;
  return 1;
}

// The query is set aside while the paths are joined, so that a bare "/" can vanish: "/api/" with
// "/?x" gives "/api?x", and "/" with "/" stays "/".
std::string join(std::string_view base, std::string_view path) {
  auto [p, q] = std::pair{path.substr(0, path.find('?')),
                          path.find('?') == std::string_view::npos ? std::string_view() : path.substr(path.find('?'))};
  std::string out(base);
  while (!out.empty() && out.back() == '/') out.pop_back();
  if (p != "/") out += p;
  if (out.empty()) out.push_back('/');
  out += q;
  return out;
}

}  // namespace

std::int64_t default_rank(std::string_view full) {
  auto q = full.find('?');
  auto path = full.substr(0, q);
  auto query = q == std::string_view::npos ? std::string_view() : full.substr(q + 1);
  int pc = colour(split_nonempty(path, '/'), false);
  int qc = colour(split_nonempty(query, '&'), true);
  // The path weighs more than the query: "/a" gives -12 + 0 + 3 = -9, "/a/<b>" gives -5 and
  // "/<p..>" gives -1. Defaults thus stay within -12 to -1.
  return -12 + pc * 4 + qc;
}

std::expected<MountedRoute, std::string> MountedRoute::make(std::string_view base, Route route) {
  if (base.empty() || base.front() != '/') return std::unexpected(fmt::format("mount base '{}' must begin with '/'", base));
  if (route.path.empty() || route.path.front() != '/')
    return std::unexpected(fmt::format("route path '{}' must begin with '/'", route.path));
  MountedRoute m(std::move(route));
  m.pattern_ = join(base, m.route_.path);
  std::string_view full = m.pattern_;
  // Only the path becomes segments; the pattern's query affects the default rank but not matching.
  auto parts = split_nonempty(full.substr(0, full.find('?')), '/');
  for (std::size_t i = 0; i < parts.size(); ++i) {
    auto p = parts[i];
    if (!is_dynamic(p)) {
      // An angle bracket outside a whole "<name>" segment, as in "a<b>", is an error rather than
      // literal text.
      if (p.find('<') != std::string_view::npos || p.find('>') != std::string_view::npos)
        return std::unexpected(fmt::format("malformed segment '{}' in '{}'", p, m.pattern_));
      m.segs_.push_back({Seg::Kind::Static, std::string(p)});
      continue;
    }
    auto name = p.substr(1, p.size() - 2);
    if (name.ends_with("..")) {
      // Matching stops at a rest segment and would ignore whatever followed it.
      if (i + 1 != parts.size()) return std::unexpected(fmt::format("'{}' must be the last segment in '{}'", p, m.pattern_));
      m.segs_.push_back({Seg::Kind::Rest, std::string(name.substr(0, name.size() - 2))});
    } else {
      m.segs_.push_back({Seg::Kind::Param, std::string(name)});
    }
  }
  m.rank_ = m.route_.rank ? *m.route_.rank : default_rank(m.pattern_);
  return m;
}

// Every route is tried for every request, twice (for the body limit, then to
// answer it), so the test allocates nothing; parameters are collected only
// for the route that answers.
bool MountedRoute::matches(const Request& req, std::string_view method) const {
  if (route_.method != method) return false;
  const auto& segs = req.segments();
  std::size_t i = 0;
  for (const auto& s : segs_) {
    // Takes whatever is left, including nothing: "/<p..>" also matches "/".
    if (s.kind == Seg::Kind::Rest) {
      i = segs.size();
      break;
    }
    if (i >= segs.size()) return false;
    if (s.kind == Seg::Kind::Static && segs[i] != s.text) return false;
    ++i;
  }
  if (i != segs.size()) return false;
  // The format is compared for POST, PUT and PATCH only; there, a request without a media type
  // does not match.
  if (route_.format && method_has_payload(method)) {
    auto mt = req.media_type_text();
    if (!mt || !tm_platform::ascii_iequals(*mt, *route_.format)) return false;
  }
  return true;
}

bool MountedRoute::matches(const Request& req, std::string_view method, Request::Params& params) const {
  if (!matches(req, method)) return false;
  const auto& segs = req.segments();
  // Cleared only after a match, so a failed test leaves the caller's parameters as they were.
  // Indexing below needs no bounds check, because the test above has compared the segment counts.
  params = {};
  std::size_t i = 0;
  for (const auto& s : segs_) {
    if (s.kind == Seg::Kind::Rest) {
      params.rest.emplace_back(s.text, std::vector<std::string>(segs.begin() + static_cast<std::ptrdiff_t>(i), segs.end()));
      break;
    }
    if (s.kind == Seg::Kind::Param) params.single.emplace_back(s.text, segs[i]);
    ++i;
  }
  return true;
}

}  // namespace tm_http
