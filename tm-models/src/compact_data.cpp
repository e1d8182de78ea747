/*
 * Walks and edits the text of a JSON object without parsing it into a tree. A cursor steps over
 * the top-level members, and both the lookup and the insert are loops over it. The text must be
 * compact and well formed, since the walk neither skips spaces nor reports errors. Members come
 * back as views into the caller's text, so that text has to outlive them.
 */
#include "tm_models/compact_data.hpp"

#include <cstdlib>
#include <cstring>

#include "tm_models/json.hpp"
#include "tm_models/plain_run.hpp"

namespace tm_models {
namespace {

// Past the string whose opening quote is at `i` (the text is well formed).
std::size_t string_end(std::string_view s, std::size_t i) {
  ++i;
  while (true) {
    i = plain_run_end(s, i);
    if (i >= s.size()) return s.size();
    if (s[i] == '"') return i + 1;
    i += s[i] == '\\' ? 2 : 1;  // an escape, or a byte of a longer character
  }
}

// Past the value that starts at `i`.
std::size_t value_end(std::string_view s, std::size_t i) {
  if (i >= s.size()) return s.size();
  const char c = s[i];
  if (c == '"') return string_end(s, i);
  if (c == '{' || c == '[') {
    // Both bracket kinds share one count, which is enough in well-formed text. Strings are skipped
    // whole, so the brace inside {"a":"}"} does not lower it.
    int depth = 0;
    while (i < s.size()) {
      const char d = s[i];
      if (d == '"') {
        i = string_end(s, i);
        continue;
      }
      if (d == '{' || d == '[') ++depth;
      else if ((d == '}' || d == ']') && --depth == 0) return i + 1;
      ++i;
    }
    return s.size();
  }
  while (i < s.size() && s[i] != ',' && s[i] != '}' && s[i] != ']') ++i;
  return i;
}

}  // namespace

std::optional<CompactMember> CompactMembers::next() {
  if (i_ >= s_.size() || s_[i_] != '"') return std::nullopt;
  const std::size_t key_end = string_end(s_, i_);
  const std::size_t value_start = key_end + 1;  // past the colon
  const std::size_t end = value_end(s_, value_start);
  CompactMember m{s_.substr(i_, key_end - i_), s_.substr(value_start, end - value_start)};
  // Steps over the comma to the next key, or rests on the closing brace, where the next call finds
  // no quote and ends. In {"a":1,"b":2} the first value ends at 6, so the cursor moves to 7.
  i_ = end < s_.size() && s_[end] == ',' ? end + 1 : end;
  return m;
}

// Compares keys as written, quotes and escapes included, so the caller must spell the key as the
// writer would.
std::optional<std::string_view> compact_member(std::string_view data_text, std::string_view quoted_key) {
  CompactMembers members(data_text);
  while (auto m = members.next()) {
    if (m->key == quoted_key) return m->value;
  }
  return std::nullopt;
}

std::string compact_key_text(std::string_view quoted_key) {
  std::string out;
  if (!compact_string_value(quoted_key, out)) std::abort();  // keys are strings
  return out;
}

std::optional<std::string_view> compact_plain_string(std::string_view value) {
  if (value.size() < 2 || value.front() != '"' || value.find('\\') != std::string_view::npos) return std::nullopt;
  return value.substr(1, value.size() - 2);
}

bool compact_string_value(std::string_view value, std::string& out) {
  if (value.empty() || value.front() != '"') return false;
  if (auto plain = compact_plain_string(value)) {
    out.assign(*plain);
    return true;
  }
  auto v = parse_json(value);
  if (!v || !v->is_string()) std::abort();  // a compact text is never malformed
  out = std::move(v->get_ref<std::string&>());
  return true;
}

// Needs the members sorted by decoded key: the walk stops at the first name not less than `key`,
// and `at` is where the new member goes. Adding b to {"a":1,"c":3} stops at c with `at` 7.
std::string compact_with_member(std::string_view data_text, std::string_view key, std::string_view value_text) {
  std::string quoted;
  write_json_string(quoted, key);
  CompactMembers members(data_text);
  std::size_t at = members.offset();
  std::optional<CompactMember> m;
  while ((m = members.next())) {
    const bool plain = m->key.find('\\') == std::string_view::npos;
    const std::string decoded = plain ? std::string() : compact_key_text(m->key);
    const std::string_view name = plain ? m->key.substr(1, m->key.size() - 2) : std::string_view(decoded);
    if (name >= key) break;
    at = members.offset();
  }
  std::string out;
  out.reserve(data_text.size() + quoted.size() + value_text.size() + 2);
  const bool replace = m && m->key == quoted;
  out.append(data_text.substr(0, at));
  out += quoted;
  out.push_back(':');
  out += value_text;
  if (replace) {
    // Whatever followed the replaced value (a comma and more, or the brace).
    out.append(data_text.substr(static_cast<std::size_t>(m->value.data() + m->value.size() - data_text.data())));
  } else {
    // Before a later member the comma follows the new one; at the end it goes in front, unless no
    // member came before.
    if (m) out.push_back(',');
    else if (at > 1) out.insert(at, 1, ',');
    out.append(data_text.substr(at));
  }
  return out;
}

bool compact_values_equal(std::string_view a, std::string_view b) {
  if (a == b) return true;
  // Only a zero double can be json_equal to a value written differently.
  if (a.find("0.0") == std::string_view::npos || b.find("0.0") == std::string_view::npos) return false;
  auto x = parse_json(a);
  auto y = parse_json(b);
  if (!x || !y) std::abort();
  return json_equal(*x, *y);
}

}  // namespace tm_models
