/*
 * Writes query text for the server. Values from outside go in between double quotes through one
 * escaping helper, and the category rules become a JSON-like list. canonical_desktop_query() joins
 * these pieces into a script whose statements depend on their order, as later ones reuse the names
 * that earlier ones set.
 */
#include "tm_client/queries.hpp"

namespace tm_client {
namespace {

// Escapes the double quote alone: `a"b` becomes `a\"b`, while a backslash passes unchanged.
void append_quoted_value(std::string& out, std::string_view value) {
  for (char c : value) {
    if (c == '"') out += '\\';
    out += c;
  }
}

void append_quoted(std::string& out, std::string_view value) {
  out += '"';
  append_quoted_value(out, value);
  out += '"';
}

}  // namespace

std::string quote_value(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  append_quoted_value(out, value);
  return out;
}

// A backslash at the very end, as in `C:\`, would escape the closing quote and let the string run
// on into the query.
bool can_quote(std::string_view value) { return value.empty() || value.back() != '\\'; }

namespace {

// A case-sensitive rule with path "Work" and regex "vim" gives `[[["Work"], {"type": "regex",
// "regex": "vim", "ignore_case": false}]]`; no rules give `[]`.
void append_classes_json(std::string& out, const std::vector<QueryRule>& rules) {
  out += "[";
  for (std::size_t i = 0; i < rules.size(); ++i) {
    const QueryRule& r = rules[i];
    if (i) out += ", ";
    out += "[[";
    for (std::size_t k = 0; k < r.path.size(); ++k) {
      if (k) out += ", ";
      append_quoted(out, r.path[k]);
    }
    out += "], {\"type\": ";
    append_quoted(out, r.type);
    // A "none" rule has no pattern to match, so its regex is left out whatever the field holds.
    if (r.type != "none") {
      out += ", \"regex\": ";
      append_quoted(out, r.regex);
    }
    out += ", \"ignore_case\": ";
    out += r.ignore_case ? "true" : "false";
    out += "}]";
  }
  out += "]";
}

}  // namespace

std::string classes_to_query_json(const std::vector<QueryRule>& rules) {
  std::string out;
  append_classes_json(out, rules);
  return out;
}

std::string canonical_desktop_query(std::string_view window_bucket, std::string_view afk_bucket,
                                    const std::optional<std::string>& pattern, const std::vector<QueryRule>& rules) {
  // Built in place: the notifier makes this text for every query it asks.
  std::string q;
  // An estimate for reserve() alone: too low costs another allocation, not a wrong text.
  std::size_t rules_size = 0;
  for (const QueryRule& r : rules) {
    rules_size += 64 + r.type.size() + r.regex.size();
    for (const auto& p : r.path) rules_size += 4 + p.size();
  }
  q.reserve(512 + window_bucket.size() + afk_bucket.size() + (pattern ? 4 * pattern->size() : 0) + rules_size);
  q += "events = flood(query_bucket(find_bucket(\"";
  append_quoted_value(q, window_bucket);
  q += "\")));\nnot_afk = flood(query_bucket(find_bucket(\"";
  append_quoted_value(q, afk_bucket);
  q += "\")));\n";
  q += "not_afk = filter_keyvals(not_afk, \"status\", [\"not-afk\"]);\n";
  if (pattern) {
    // One pass for the app and one for the title. Both add their matches to not_afk, so a window
    // that matches in either counts as active time.
    for (const char* key : {"app", "title"}) {
      q += "not_treat_as_afk = filter_keyvals_regex(events, \"";
      q += key;
      q += "\", \"";
      append_quoted_value(q, *pattern);
      q += "\");\nnot_afk = period_union(not_afk, not_treat_as_afk);\n";
    }
  }
  // Has to follow the unions above, since it cuts the events down to not_afk as it stands at this
  // point.
  q += "events = filter_period_intersect(events, not_afk);\n";
  q += "events = categorize(events, ";
  append_classes_json(q, rules);
  q += ");";
  return q;
}

}  // namespace tm_client
