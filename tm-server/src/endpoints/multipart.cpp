/*
 * Splits a multipart/form-data body into its parts. The request's Content-Type value first yields
 * the boundary; a forward scan then cuts the body at each delimiter built from it. Each part's
 * header block is checked and turned into a name, filename and content type before its content is
 * located and measured. One parameter parser serves both the request's Content-Type and the parts'
 * Content-Disposition. The first error ends the scan and drops the parts gathered so far, with
 * status 400, or 413 for content over its limit.
 */
#include "tm_server/endpoints/multipart.hpp"

#include <algorithm>
#include <functional>

#include <fmt/format.h>

#include "tm_server/endpoints/http.hpp"
#include "tm_platform/ascii.hpp"

namespace tm_server::endpoints {

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
  return s;
}

// Parameters after the first ";" of a header value: name=token or
// name="quoted \" text". Names are lower-cased. nullopt when malformed.
std::optional<std::vector<std::pair<std::string, std::string>>> header_params(std::string_view v,
                                                                              std::string_view* head) {
  std::vector<std::pair<std::string, std::string>> out;
  auto semi = v.find(';');
  *head = trim(v.substr(0, semi));
  // A value without parameters is valid and gives an empty list; nullopt is kept for malformed
  // input.
  if (semi == std::string_view::npos) return out;
  std::size_t i = semi + 1;
  while (i < v.size()) {
    while (i < v.size() && (is_blank(v[i]) || v[i] == ';')) ++i;
    if (i >= v.size()) break;
    auto eq = v.find('=', i);
    if (eq == std::string_view::npos) return std::nullopt;
    std::string name = tm_platform::ascii_lowered(std::string(trim(v.substr(i, eq - i))));
    i = eq + 1;
    while (i < v.size() && is_blank(v[i])) ++i;
    std::string value;
    if (i < v.size() && v[i] == '"') {
      ++i;
      bool closed = false;
      while (i < v.size()) {
        char c = v[i++];
        // A backslash makes the next character literal, so "a\"b" reads as a"b. A backslash in the
        // very last position is kept as text, and the value then fails as unclosed.
        if (c == '\\' && i < v.size()) {
          value += v[i++];
        } else if (c == '"') {
          closed = true;
          break;
        } else {
          value += c;
        }
      }
      if (!closed) return std::nullopt;
    } else {
      auto end = v.find(';', i);
      value = std::string(trim(v.substr(i, end == std::string_view::npos ? std::string_view::npos : end - i)));
      // Stops on the semicolon itself, which the skipping loop at the top of the next round
      // consumes.
      i = end == std::string_view::npos ? v.size() : end;
    }
    if (name.empty()) return std::nullopt;
    out.emplace_back(std::move(name), std::move(value));
  }
  return out;
}

FormError bad(std::string text) { return FormError{400, std::move(text)}; }

// The header block of one part (without the blank line) into `part`.
std::optional<FormError> read_part_headers(std::string_view block, FormPart& part) {
  bool disposition = false;
  while (!block.empty()) {
    auto eol = block.find("\r\n");
    std::string_view line = block.substr(0, eol);
    // The caller cuts the block before its final CRLF pair, so the last line has no line end; the
    // empty view then finishes the loop.
    block = eol == std::string_view::npos ? std::string_view() : block.substr(eol + 2);
    auto colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return bad("malformed part header");
    std::string_view name = line.substr(0, colon);
    std::string_view value = trim(line.substr(colon + 1));
    if (tm_platform::ascii_iequals(name, "Content-Disposition")) {
      if (disposition) return bad("part has two Content-Disposition headers");
      disposition = true;
      std::string_view head;
      auto params = header_params(value, &head);
      if (!params) return bad("malformed Content-Disposition");
      if (!tm_platform::ascii_iequals(head, "form-data")) return bad("part is not form-data");
      bool named = false;
      for (auto& [k, v] : *params) {
        // The first name and the first filename win, and later duplicates are ignored. Plain
        // comparison is enough because header_params has lower-cased the keys.
        if (k == "name" && !named) {
          part.name = v;
          named = true;
        } else if (k == "filename" && !part.filename) {
          part.filename = v;
        }
      }
      if (!named) return bad("part has no name");
    } else if (tm_platform::ascii_iequals(name, "Content-Type")) {
      part.content_type = std::string(value);
    }
  }
  if (!disposition) return bad("part has no Content-Disposition");
  return std::nullopt;
}

}  // namespace

std::optional<std::string> multipart_boundary(std::string_view content_type) {
  std::string_view head;
  auto params = header_params(content_type, &head);
  if (!params || !tm_platform::ascii_iequals(head, "multipart/form-data")) return std::nullopt;
  for (auto& [k, v] : *params)
    if (k == "boundary") {
      // The first boundary parameter decides: if it is empty or longer than 70 bytes, no later one
      // is tried.
      if (v.empty() || v.size() > 70) return std::nullopt;
      return v;
    }
  return std::nullopt;
}

std::expected<std::vector<FormPart>, FormError> parse_multipart(std::string_view body, std::string_view boundary,
                                                                const FormLimits& limits) {
  if (boundary.empty()) return std::unexpected(bad("no boundary"));
  // Every delimiter after the first is CRLF "--" boundary; the first may
  // also open the body itself.
  const std::string delim = "\r\n--" + std::string(boundary);
  // The searcher holds iterators into delim, so delim must stay alive and unchanged while
  // find_delim is in use. Building it once lets every search share the same skip table.
  const std::boyer_moore_horspool_searcher searcher(delim.begin(), delim.end());
  auto find_delim = [&](std::size_t from) -> std::size_t {
    auto it = std::search(body.begin() + static_cast<std::ptrdiff_t>(from), body.end(), searcher);
    return it == body.end() ? std::string_view::npos : static_cast<std::size_t>(it - body.begin());
  };

  std::size_t pos;
  if (body.substr(0, delim.size() - 2) == std::string_view(delim).substr(2)) {
    // With boundary X the delimiter is CRLF--X, 5 bytes. A body that opens with --X matches
    // without the CRLF, so scanning resumes at offset 3. In the other branch, whatever precedes
    // the first delimiter is skipped.
    pos = delim.size() - 2;
  } else {
    auto d = find_delim(0);
    if (d == std::string_view::npos) return std::unexpected(bad("no multipart boundary in the body"));
    pos = d + delim.size();
  }

  std::vector<FormPart> parts;
  for (;;) {
    // After a delimiter: "--" closes the form; else padding and CRLF.
    if (body.substr(pos, 2) == "--") return parts;
    while (pos < body.size() && is_blank(body[pos])) ++pos;
    // The search matches only the delimiter's own bytes, so with boundary X a line starting --XY
    // is also found, and it fails the whole form here instead of counting as content.
    if (body.substr(pos, 2) != "\r\n") return std::unexpected(bad("malformed multipart delimiter"));
    pos += 2;

    FormPart part;
    std::size_t headers_end;
    // Here the blank line comes at once, which the search for a double CRLF would miss. The empty
    // block then goes to read_part_headers, which refuses it for having no Content-Disposition.
    if (body.substr(pos, 2) == "\r\n") {
      headers_end = pos;  // no headers at all
    } else {
      headers_end = body.find("\r\n\r\n", pos);
      if (headers_end == std::string_view::npos || headers_end - pos > limits.header_block)
        return std::unexpected(bad(headers_end == std::string_view::npos ? "unterminated part headers"
                                                                         : "part headers too long"));
    }
    if (auto e = read_part_headers(body.substr(pos, headers_end - pos), part)) return std::unexpected(*e);
    const std::size_t content_start = headers_end == pos ? pos + 2 : headers_end + 4;

    auto d = find_delim(content_start);
    if (d == std::string_view::npos) return std::unexpected(bad("multipart body has no closing boundary"));
    // The CRLF before the dashes belongs to the delimiter, so for hi followed by CRLF--X the
    // content is the two bytes hi.
    part.content = body.substr(content_start, d - content_start);
    // The presence of a filename alone decides which limit applies; the content type plays no
    // role. Content exactly at the limit passes.
    const std::uint64_t limit = part.filename ? limits.file : limits.field;
    if (part.content.size() > limit)
      return std::unexpected(FormError{413, fmt::format("form part `{}` exceeds its limit", part.name)});
    parts.push_back(std::move(part));
    // Restores what the top of the loop expects: pos is just past a delimiter.
    pos = d + delim.size();
  }
}

}  // namespace tm_server::endpoints
