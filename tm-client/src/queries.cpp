#include "tm_client/queries.hpp"

namespace tm_client {
namespace {

void append_quoted(std::string& out, std::string_view value) {
  out += '"';
  out += quote_value(value);
  out += '"';
}

}  // namespace

std::string quote_value(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (char c : value) {
    if (c == '"') out += '\\';
    out += c;
  }
  return out;
}

bool can_quote(std::string_view value) { return value.empty() || value.back() != '\\'; }

std::string classes_to_query_json(const std::vector<QueryRule>& rules) {
  std::string out = "[";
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
    if (r.type != "none") {
      out += ", \"regex\": ";
      append_quoted(out, r.regex);
    }
    out += ", \"ignore_case\": ";
    out += r.ignore_case ? "true" : "false";
    out += "}]";
  }
  out += "]";
  return out;
}

std::string canonical_desktop_query(std::string_view window_bucket, std::string_view afk_bucket,
                                    const std::optional<std::string>& pattern, const std::vector<QueryRule>& rules) {
  std::string q = "events = flood(query_bucket(find_bucket(\"" + quote_value(window_bucket) + "\")));\n";
  q += "not_afk = flood(query_bucket(find_bucket(\"" + quote_value(afk_bucket) + "\")));\n";
  q += "not_afk = filter_keyvals(not_afk, \"status\", [\"not-afk\"]);\n";
  if (pattern) {
    const std::string p = quote_value(*pattern);
    q += "not_treat_as_afk = filter_keyvals_regex(events, \"app\", \"" + p + "\");\n";
    q += "not_afk = period_union(not_afk, not_treat_as_afk);\n";
    q += "not_treat_as_afk = filter_keyvals_regex(events, \"title\", \"" + p + "\");\n";
    q += "not_afk = period_union(not_afk, not_treat_as_afk);\n";
  }
  q += "events = filter_period_intersect(events, not_afk);\n";
  q += "events = categorize(events, " + classes_to_query_json(rules) + ");";
  return q;
}

}  // namespace tm_client
