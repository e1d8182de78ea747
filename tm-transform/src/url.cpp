/*
 * Parses an absolute URL into its parts with a state machine that reads one byte at a time. The
 * entry point trims and repairs the text, then runs a parser object once over it. The parser keeps
 * a pointer, a buffer for the part being read and a list of path segments, which are joined at the
 * end because ".." may still remove some. Parts are percent-encoded as they are stored, each with
 * its own set of bytes. Any failure gives an empty result, never a partly filled one.
 */
#include "tm_transform/url.hpp"

#include <vector>

#include "tm_platform/utf8.hpp"
#include "url_percent.hpp"

namespace tm_transform {

namespace url_detail {

// Tells whether a byte must be escaped in a given part. The percent sign is in none of the sets,
// so escapes already in the input pass through without being encoded twice.
bool in_set(unsigned char c, EncodeSet set) {
  if (c <= 0x1F || c >= 0x7F) return true;
  if (set == EncodeSet::C0Control) return false;
  // Not a subset of the query set: it has the backquote but lacks '#'.
  const bool fragment = c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
  if (set == EncodeSet::Fragment) return fragment;
  const bool query = c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
  if (set == EncodeSet::Query) return query;
  if (set == EncodeSet::SpecialQuery) return query || c == '\'';
  const bool path = query || c == '?' || c == '^' || c == '`' || c == '{' || c == '}';
  if (set == EncodeSet::Path) return path;
  // Reached for the widest set, which adds the separators used around credentials.
  return path || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' || (c >= '[' && c <= ']') || c == '|';
}

// Appends to out. Bytes from 0x7F up are escaped in each set, so a multi-byte character turns into
// one escape per byte: C3 A9 becomes "%C3%A9".
void percent_encode(std::string& out, std::string_view bytes, EncodeSet set) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (char ch : bytes) {
    const auto c = static_cast<unsigned char>(ch);
    if (in_set(c, set)) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += ch;
    }
  }
}

namespace {
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

// "%41" gives 4 * 16 + 1 = 65, the letter A. A percent sign without two hex digits after it is
// kept as it is. The decoded bytes need not be valid UTF-8.
std::string percent_decode(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (bytes[i] == '%' && i + 2 < bytes.size()) {
      const int hi = hex_digit(bytes[i + 1]);
      const int lo = hex_digit(bytes[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += bytes[i];
  }
  return out;
}

}  // namespace url_detail

using url_detail::EncodeSet;
using url_detail::percent_encode;

namespace {

// Lies outside 0 to 255, so it cannot be mistaken for an input byte.
constexpr int kEof = -1;

bool is_alpha(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(int c) { return c >= '0' && c <= '9'; }
char lower(int c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); }

// The file scheme is special but has no default port, so it falls through to the empty result.
std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "ftp") return 21;
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  return std::nullopt;
}

bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(static_cast<unsigned char>(a[i])) != lower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

// The escaped spellings are compared because the path buffer keeps "%2e" undecoded.
bool single_dot(std::string_view s) { return s == "." || ascii_iequal(s, "%2e"); }
bool double_dot(std::string_view s) {
  return s == ".." || ascii_iequal(s, ".%2e") || ascii_iequal(s, "%2e.") || ascii_iequal(s, "%2e%2e");
}

bool windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_alpha(static_cast<unsigned char>(s[0])) && (s[1] == ':' || s[1] == '|');
}
// The form with a bar needs no test here, since a leading drive segment gets its colon before it
// is stored.
bool normalized_drive_letter(std::string_view s) { return windows_drive_letter(s) && s[1] == ':'; }

// How the byte at the pointer is to be read. A state that leaves its byte for the next one steps
// the pointer back, which cancels the loop's own step.
enum class State {
  SchemeStart,
  Scheme,
  SpecialAuthoritySlashes,
  SpecialAuthorityIgnoreSlashes,
  PathOrAuthority,
  Authority,
  Host,
  Port,
  File,
  FileSlash,
  FileHost,
  PathStart,
  Path,
  OpaquePath,
  Query,
  Fragment,
};

// Removes leading and trailing C0 controls and spaces and every tab, LF and CR.
std::string clean_input(std::string_view in) {
  std::size_t b = 0;
  std::size_t e = in.size();
  while (b < e && static_cast<unsigned char>(in[b]) <= 0x20) ++b;
  while (e > b && static_cast<unsigned char>(in[e - 1]) <= 0x20) --e;
  std::string out;
  out.reserve(e - b);
  for (std::size_t i = b; i < e; ++i) {
    const char c = in[i];
    if (c != '\t' && c != '\n' && c != '\r') out += c;
  }
  return out;
}

// Good for a single run, because the result is moved out of it.
class Parser {
 public:
  explicit Parser(std::string input) : in_(std::move(input)) {}

  // Returns nothing when the text has no scheme, when a special scheme other than file has no
  // host, or when the host or port is not acceptable.
  std::optional<Url> run() {
    State state = State::SchemeStart;
    std::string buffer;
    bool at_sign_seen = false;
    bool inside_brackets = false;
    bool password_token_seen = false;
    // The pointer may step one before the start ("start over" / "decrease").
    for (std::ptrdiff_t p = 0;; ++p) {
      const int c = at(p);
      switch (state) {
        case State::SchemeStart:
          if (is_alpha(c)) {
            buffer += lower(c);
            state = State::Scheme;
          } else {
            return std::nullopt;  // no scheme and no base URL
          }
          break;
        case State::Scheme:
          if (is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.') {
            buffer += lower(c);
          } else if (c == ':') {
            url_.scheme = std::move(buffer);
            buffer.clear();
            special_ = is_special_scheme(url_.scheme);
            if (url_.scheme == "file") {
              state = State::File;
            } else if (special_) {
              state = State::SpecialAuthoritySlashes;
            } else if (at(p + 1) == '/') {
              // "a:/b" goes this way with its slash already consumed; "a:b" has no slash and
              // becomes an opaque path.
              state = State::PathOrAuthority;
              ++p;
            } else {
              url_.opaque_path = true;
              state = State::OpaquePath;
            }
          } else {
            return std::nullopt;
          }
          break;
        case State::SpecialAuthoritySlashes:
          state = State::SpecialAuthorityIgnoreSlashes;
          if (c == '/' && at(p + 1) == '/') ++p;
          else --p;
          break;
        case State::SpecialAuthorityIgnoreSlashes:
          if (c != '/' && c != '\\') {
            state = State::Authority;
            --p;
          }
          break;
        case State::PathOrAuthority:
          if (c == '/') {
            state = State::Authority;
          } else {
            state = State::Path;
            --p;
          }
          break;
        case State::Authority:
          if (c == '@') {
            // An earlier '@' turned out to be part of the credentials, so it is put back in
            // escaped form: "a@b@c" gives the user name "a%40b" and the host "c".
            if (at_sign_seen) buffer.insert(0, "%40");
            at_sign_seen = true;
            for (char b : buffer) {
              // Just the first colon separates name from password; "u:p:q@" gives the password
              // "p%3Aq".
              if (b == ':' && !password_token_seen) {
                password_token_seen = true;
                continue;
              }
              percent_encode(password_token_seen ? url_.password : url_.username, std::string_view(&b, 1),
                             EncodeSet::Userinfo);
            }
            buffer.clear();
          } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special_ && c == '\\')) {
            // Credentials must be followed by a host.
            if (at_sign_seen && buffer.empty()) return std::nullopt;
            // The buffered text was the host, so it is read again. With "a.b" in the buffer the
            // pointer goes back 4, and the loop's step puts it on the "a".
            p -= static_cast<std::ptrdiff_t>(buffer.size()) + 1;
            buffer.clear();
            state = State::Host;
          } else {
            buffer += static_cast<char>(c);
          }
          break;
        case State::Host:
          // Colons within brackets belong to the address, as in "[::1]:80".
          if (c == ':' && !inside_brackets) {
            if (buffer.empty()) return std::nullopt;
            auto h = parse_host(buffer, !special_);
            if (!h) return std::nullopt;
            url_.host = std::move(*h);
            buffer.clear();
            state = State::Port;
          } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special_ && c == '\\')) {
            --p;
            if (special_ && buffer.empty()) return std::nullopt;
            auto h = parse_host(buffer, !special_);
            if (!h) return std::nullopt;
            url_.host = std::move(*h);
            buffer.clear();
            state = State::PathStart;
          } else {
            if (c == '[') inside_brackets = true;
            if (c == ']') inside_brackets = false;
            buffer += static_cast<char>(c);
          }
          break;
        case State::Port:
          if (is_digit(c)) {
            buffer += static_cast<char>(c);
          } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special_ && c == '\\')) {
            // A colon with no digits after it is accepted and leaves the port unset.
            if (!buffer.empty()) {
              std::uint32_t port = 0;
              for (char d : buffer) {
                port = port * 10 + static_cast<std::uint32_t>(d - '0');
                // Checking after each digit keeps the sum from overflowing: it never exceeds 65535
                // * 10 + 9.
                if (port > 65535) return std::nullopt;
              }
              // A port equal to the scheme's default is not stored, so 80 is dropped for http.
              // Schemes without a default keep any port.
              if (default_port(url_.scheme) != port) url_.port = static_cast<std::uint16_t>(port);
              buffer.clear();
            }
            state = State::PathStart;
            --p;
          } else {
            return std::nullopt;
          }
          break;
        case State::File:
          // A file URL always has a host, though it may be empty.
          url_.host = "";
          if (c == '/' || c == '\\') {
            state = State::FileSlash;
          } else {
            state = State::Path;
            --p;
          }
          break;
        case State::FileSlash:
          if (c == '/' || c == '\\') {
            state = State::FileHost;
          } else {
            state = State::Path;
            --p;
          }
          break;
        case State::FileHost:
          if (c == kEof || c == '/' || c == '\\' || c == '?' || c == '#') {
            --p;
            if (windows_drive_letter(buffer)) {
              // The buffer stays and becomes the first path segment.
              state = State::Path;
            } else if (buffer.empty()) {
              url_.host = "";
              state = State::PathStart;
            } else {
              auto h = parse_host(buffer, !special_);
              if (!h) return std::nullopt;
              // The local machine is written as an empty host.
              url_.host = *h == "localhost" ? std::string() : std::move(*h);
              buffer.clear();
              state = State::PathStart;
            }
          } else {
            buffer += static_cast<char>(c);
          }
          break;
        case State::PathStart:
          if (special_) {
            state = State::Path;
            if (c != '/' && c != '\\') --p;
          } else if (c == '?') {
            url_.query = "";
            state = State::Query;
          } else if (c == '#') {
            url_.fragment = "";
            state = State::Fragment;
          } else if (c != kEof) {
            state = State::Path;
            if (c != '/') --p;
          }
          break;
        case State::Path:
          if (c == kEof || c == '/' || (special_ && c == '\\') || c == '?' || c == '#') {
            const bool slash = c == '/' || (special_ && c == '\\');
            if (double_dot(buffer)) {
              shorten_path();
              // A path ending in dots keeps its trailing slash: "/a/b/.." becomes "/a/", and
              // "/a/." does too.
              if (!slash) segments_.emplace_back();
            } else if (single_dot(buffer) && !slash) {
              segments_.emplace_back();
            } else if (!single_dot(buffer)) {
              // A drive written "C|" is stored as "C:", which shorten_path relies on to recognise
              // it.
              if (url_.scheme == "file" && segments_.empty() && windows_drive_letter(buffer)) buffer[1] = ':';
              segments_.push_back(std::move(buffer));
            }
            // Also puts the buffer back into a known empty state after the move above.
            buffer.clear();
            if (c == '?') {
              url_.query = "";
              state = State::Query;
            } else if (c == '#') {
              url_.fragment = "";
              state = State::Fragment;
            }
          } else {
            const char b = static_cast<char>(c);
            percent_encode(buffer, std::string_view(&b, 1), EncodeSet::Path);
          }
          break;
        case State::OpaquePath:
          if (c == '?') {
            url_.query = "";
            state = State::Query;
          } else if (c == '#') {
            url_.fragment = "";
            state = State::Fragment;
          } else if (c != kEof) {
            const char b = static_cast<char>(c);
            percent_encode(url_.path, std::string_view(&b, 1), EncodeSet::C0Control);
          }
          break;
        case State::Query:
          if (c == '#' || c == kEof) {
            // The query is collected raw and encoded here in one go; special schemes escape the
            // single quote as well.
            percent_encode(*url_.query, buffer, special_ ? EncodeSet::SpecialQuery : EncodeSet::Query);
            buffer.clear();
            if (c == '#') {
              url_.fragment = "";
              state = State::Fragment;
            }
          } else {
            buffer += static_cast<char>(c);
          }
          break;
        case State::Fragment:
          if (c != kEof) {
            const char b = static_cast<char>(c);
            percent_encode(*url_.fragment, std::string_view(&b, 1), EncodeSet::Fragment);
          }
          break;
      }
      // A state that stepped back at the end of input has lowered p below the size, so the loop
      // goes on and the next state sees the end too.
      if (c == kEof && p >= static_cast<std::ptrdiff_t>(in_.size())) break;
    }
    // An opaque path was written straight into the result and has no segments to join.
    if (!url_.opaque_path) {
      for (const auto& s : segments_) {
        url_.path += '/';
        url_.path += s;
      }
    }
    return std::move(url_);
  }

 private:
  int at(std::ptrdiff_t p) const {
    if (p < 0 || p >= static_cast<std::ptrdiff_t>(in_.size())) return kEof;
    // The unsigned cast keeps byte 0xFF from turning into the end marker.
    return static_cast<unsigned char>(in_[static_cast<std::size_t>(p)]);
  }

  void shorten_path() {
    if (url_.scheme == "file" && segments_.size() == 1 && normalized_drive_letter(segments_[0])) return;
    if (!segments_.empty()) segments_.pop_back();
  }

  std::string in_;
  Url url_;
  bool special_ = false;
  std::vector<std::string> segments_;
};

}  // namespace

// For these schemes the parser reads a backslash as a slash and gives the path at least one
// segment.
bool is_special_scheme(std::string_view s) {
  return s == "ftp" || s == "file" || s == "http" || s == "https" || s == "ws" || s == "wss";
}

std::optional<Url> parse_url(std::string_view input) {
  std::string cleaned = clean_input(input);
  // Invalid UTF-8 is repaired before parsing, so the escapes are built from the repaired bytes.
  if (!tm_platform::is_valid_utf8(cleaned)) cleaned = tm_platform::utf8_lossy(cleaned);
  return Parser(std::move(cleaned)).run();
}

}  // namespace tm_transform
