/*
 * Escapes text byte by byte for the two places it can stand in a URL. A path segment escapes a
 * listed set and drops tab, LF and CR, while a query name or value keeps a short list and turns a
 * space into '+'. The append functions add to the caller's string, so a URL grows in one buffer
 * from left to right.
 */
#include "encoding.hpp"

#include "tm_models/number_text.hpp"
#include "tm_models/timestamp.hpp"

namespace tm_client {
namespace {

constexpr char kHex[] = "0123456789ABCDEF";

// The byte comes in unsigned, so both table indexes stay within 0 to 15: 0xC3 gives "%C3".
void append_escaped(std::string& out, unsigned char c) {
  out.push_back('%');
  out.push_back(kHex[c >> 4]);
  out.push_back(kHex[c & 15]);
}

// '%' is in the set, so text that is already escaped gets escaped again: "a%2F" becomes "a%252F".
bool in_segment_set(unsigned char c) {
  if (c <= 0x20 || c >= 0x7F) return true;
  switch (c) {
    case '"': case '#': case '%': case '/': case '<': case '>':
    case '?': case '\\': case '`': case '{': case '}':
      return true;
    default:
      return false;
  }
}

bool dropped(char c) { return c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

void append_path_segment(std::string& out, std::string_view segment) {
  // "." and ".." as they are would be read as "this folder" and "the one
  // above" (by the HTTP library and by the server), so their dots go escaped.
  const bool dots = is_dot_segment(segment);
  for (char ch : segment) {
    if (dots && ch == '.') {
      out += "%2E";
      continue;
    }
    if (dropped(ch)) continue;
    const auto c = static_cast<unsigned char>(ch);
    if (in_segment_set(c)) append_escaped(out, c);
    else out.push_back(ch);
  }
}

// ".\t." counts two dots and is a dot segment; an empty segment (0) and "..." (3) are not.
bool is_dot_segment(std::string_view segment) {
  std::size_t dots = 0;
  for (char c : segment) {
    if (dropped(c)) continue;
    if (c != '.') return false;
    ++dots;
  }
  return dots == 1 || dots == 2;
}

void append_form_encoded(std::string& out, std::string_view text) {
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '*' ||
                      c == '-' || c == '.' || c == '_';
    if (keep) out.push_back(ch);
    else if (c == ' ') out.push_back('+');
    else append_escaped(out, c);
  }
}

// The caller starts `first` at true and passes the same flag for all pairs of one URL.
void append_query_pair(std::string& url, bool& first, std::string_view name, std::string_view value) {
  url.push_back(first ? '?' : '&');
  first = false;
  append_form_encoded(url, name);
  url.push_back('=');
  append_form_encoded(url, value);
}

std::string bound_text(tm_models::Instant t) {
  std::string out;
  tm_models::append_timestamp_offset(out, t);
  return out;
}

std::string pulsetime_text(double seconds) { return tm_models::f64_plain(seconds); }

}  // namespace tm_client
