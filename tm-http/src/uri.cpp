/*
 * Splits request targets and decodes their paths and form fields. Both splitters cut at the raw
 * separators first and decode each piece afterwards, so an escaped separator stays inside its
 * piece.
 */
#include "tm_http/uri.hpp"

namespace tm_http {
namespace {
int hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

std::string percent_decode(std::string_view text, bool plus_is_space) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    // Needs two characters after the percent sign; an incomplete or non-hex escape is kept
    // literally. Decoding is a single pass, so "%2541" becomes "%41".
    if (c == '%' && i + 2 < text.size()) {
      int h = hex(text[i + 1]), l = hex(text[i + 2]);
      if (h >= 0 && l >= 0) {
        out.push_back(static_cast<char>(h * 16 + l));
        i += 2;
        continue;
      }
    }
    out.push_back(plus_is_space && c == '+' ? ' ' : c);
  }
  return out;
}

std::vector<std::string> split_path_segments(std::string_view path) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i <= path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    // "/a%2Fb//c" gives "a/b" and "c": a decoded segment may contain a slash, and empty ones are
    // dropped.
    if (j > i) out.push_back(percent_decode(path.substr(i, j - i)));
    i = j + 1;
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> decode_form(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> out;
  std::size_t i = 0;
  while (i <= query.size()) {
    std::size_t j = query.find('&', i);
    if (j == std::string_view::npos) j = query.size();
    auto field = query.substr(i, j - i);
    if (!field.empty()) {
      // Only the first equals sign divides: "c=x=y" gives "c" and "x=y". Repeated names are all
      // kept, in order.
      auto eq = field.find('=');
      if (eq == std::string_view::npos)
        out.emplace_back(percent_decode(field, true), std::string());
      else
        out.emplace_back(percent_decode(field.substr(0, eq), true), percent_decode(field.substr(eq + 1), true));
    }
    i = j + 1;
  }
  return out;
}

std::pair<std::string_view, std::optional<std::string_view>> split_target(std::string_view target) {
  auto q = target.find('?');
  // No question mark means no query, whereas "/a?" yields a present but empty one.
  if (q == std::string_view::npos) return {target, std::nullopt};
  return {target.substr(0, q), target.substr(q + 1)};
}

}  // namespace tm_http
