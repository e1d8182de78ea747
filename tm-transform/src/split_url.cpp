#include "tm_transform/split_url.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "tm_transform/url.hpp"

namespace tm_transform {

using tm_models::Json;

namespace {

std::string_view strip_blanks_and_controls(std::string_view s) {
  while (!s.empty() && static_cast<unsigned char>(s.front()) <= 0x20) s.remove_prefix(1);
  while (!s.empty() && static_cast<unsigned char>(s.back()) <= 0x20) s.remove_suffix(1);
  return s;
}

// Removes the same characters as the URL parser does, so the authority examined here matches what
// the parser will see.
std::string clean(std::string_view raw) {
  std::string out;
  for (char c : strip_blanks_and_controls(raw)) {
    if (c != '\t' && c != '\n' && c != '\r') out += c;
  }
  return out;
}

bool has_white_space(std::string_view s) {
  const auto* b = reinterpret_cast<const uint8_t*>(s.data());
  const auto n = static_cast<int32_t>(s.size());
  for (int32_t i = 0; i < n;) {
    UChar32 c;
    // Advances i past one character; ill-formed bytes give a negative c and are passed over.
    U8_NEXT(b, i, n, c);
    if (c >= 0 && u_hasBinaryProperty(c, UCHAR_WHITE_SPACE)) return true;
  }
  return false;
}

bool valid_port_part(std::string_view p) {
  if (p.empty()) return true;
  if (p.size() < 2 || p[0] != ':') return false;
  for (char c : p.substr(1)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// Every dot-separated label is 1-63 letters, digits and hyphens, starting
// and ending with a letter or digit (one trailing dot allowed).
bool labels_look_like_a_domain(std::string_view host) {
  if (!host.empty() && host.back() == '.') host.remove_suffix(1);
  std::size_t start = 0;
  while (true) {
    std::size_t dot = host.find('.', start);
    std::string_view label = host.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    // An empty label rejects "a..b" as well as an empty host.
    if (label.empty() || label.size() > 63) return false;
    for (char c : label) {
      if (!alnum(c) && c != '-') return false;
    }
    if (!alnum(label.front()) || !alnum(label.back())) return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

std::string strip_www(std::string_view host) {
  while (host.starts_with("www.")) host.remove_prefix(4);
  return std::string(host);
}

}  // namespace

void split_url_event(tm_models::Event& event) {
  if (!event.data.is_object()) return;
  auto& obj = event.data.get_ref<Json::object_t&>();
  auto it = obj.find("url");
  if (it == obj.end() || !it->second.is_string()) return;
  const std::string& raw = it->second.get_ref<const std::string&>();

  const std::string cleaned = clean(raw);
  std::string_view rest = cleaned;
  if (rest.starts_with("//")) rest.remove_prefix(2);
  // The backslash counts as an end because the parser treats it as a slash for http.
  const std::string_view authority = rest.substr(0, rest.find_first_of("/?\\#"));

  std::string_view host;
  std::string_view port_part;
  bool port_ok;
  if (authority.starts_with("[")) {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) {
      host = {};
      // With no closing bracket the host stays empty, so neither schemeless test can pass and the
      // raw text is parsed instead.
      port_ok = true;
    } else {
      host = authority.substr(0, close + 1);
      port_part = authority.substr(close + 1);
      port_ok = valid_port_part(port_part);
    }
  } else {
    const auto colon = authority.find(':');
    host = authority.substr(0, colon);
    if (colon != std::string_view::npos) port_part = authority.substr(colon);
    port_ok = valid_port_part(port_part);
  }

  std::string candidate_text = "http://";
  candidate_text += rest;
  std::optional<Url> candidate = parse_url(candidate_text);
  // The dot must be present both as typed and after parsing; the labels are checked in parsed
  // form.
  const bool looks_like_domain = host.find('.') != std::string_view::npos && candidate && candidate->host &&
                                 candidate->host->find('.') != std::string::npos &&
                                 labels_look_like_a_domain(*candidate->host);
  // For "a.b:80/x?y=1" this holds, giving an empty protocol, domain "a.b", path "/x" and params
  // "y=1".
  const bool schemeless = port_ok && authority.find('@') == std::string_view::npos && !has_white_space(authority) &&
                          (looks_like_domain || host.starts_with("["));

  std::optional<Url> url;
  std::string protocol;
  if (schemeless) {
    url = std::move(candidate);
  } else {
    url = parse_url(raw);
    if (url) protocol = url->scheme;
  }
  if (!url) return;

  // A host that is absent or empty gives the scheme instead.
  std::string domain = url->host && !url->host->empty() ? strip_www(*url->host) : url->scheme;
  std::string path = url->path;
  std::string params = url->query.value_or("");
  obj["$protocol"] = std::move(protocol);
  obj["$domain"] = std::move(domain);
  obj["$path"] = std::move(path);
  obj["$params"] = std::move(params);
}

}  // namespace tm_transform
