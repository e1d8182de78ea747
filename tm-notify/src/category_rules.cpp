// The category rules of the queries and a category's productivity score.
#include <charconv>

#include "tm_notify/queries.hpp"
#include "tm_notify/settings.hpp"
#include "tm_platform/log.hpp"

namespace tm_notify {
namespace {

constexpr std::string_view kTarget = "tm_notify";

std::string joined(const std::vector<std::string>& path) {
  std::string out;
  for (const auto& p : path) {
    if (!out.empty()) out += " > ";
    out += p;
  }
  return out;
}

// The field of the rule that cannot be quoted, or nullptr.
const char* unquotable_field(const ClassSetting& c) {
  for (const auto& p : c.name) {
    if (!tm_client::can_quote(p)) return "name";
  }
  if (!tm_client::can_quote(c.rule.type)) return "type";
  // The regex of a "none" rule is not looked at, so it cannot be the reason to skip that rule.
  if (c.rule.type != "none" && !tm_client::can_quote(c.rule.regex)) return "regex";
  return nullptr;
}

// A score given as text: sign, digits, point, exponent, or inf/infinity/nan.
std::optional<double> parse_score_text(std::string_view s) {
  // from_chars also reads the form nan(...), which the test for a parenthesis keeps out.
  if (s.empty() || s.find('(') != std::string_view::npos) return std::nullopt;
  std::string_view body = s;
  // from_chars takes no leading plus, so it is removed here. A second sign is refused, or "+-5"
  // would read as -5.
  if (body.front() == '+') {
    body.remove_prefix(1);
    if (body.empty() || body.front() == '-' || body.front() == '+') return std::nullopt;
  }
  double v = 0;
  auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), v, std::chars_format::general);
  // In this case from_chars leaves v unchanged, so the result is chosen from the text: "1e999"
  // gives infinity and "-1e-999" gives -0.0.
  if (ec == std::errc::result_out_of_range) {
    // Too large or too small for a double: the nearest value, like a parser
    // that rounds.
    const bool negative = body.front() == '-';
    const auto e = body.find_first_of("eE");
    const bool tiny = e != std::string_view::npos && body.substr(e + 1).starts_with('-');
    if (end != body.data() + body.size()) return std::nullopt;
    return tiny ? (negative ? -0.0 : 0.0) : (negative ? -HUGE_VAL : HUGE_VAL);
  }
  // The whole text has to be used up, so "5 points" is no score.
  if (ec != std::errc() || end != body.data() + body.size()) return std::nullopt;
  return v;
}

// No value means that no score can be read, which is not the same as a score of 0: category_score
// goes on to the parent for the first and stops at the second.
std::optional<double> score_of(const ClassSetting& c) {
  if (!c.data || !c.data->is_object()) return std::nullopt;
  auto it = c.data->find("score");
  if (it == c.data->end()) return std::nullopt;
  if (it->is_number()) return it->get<double>();
  if (it->is_string()) return parse_score_text(it->get_ref<const std::string&>());
  return std::nullopt;
}

tm_client::QueryRule rule(std::vector<std::string> path, std::string regex, bool ignore_case) {
  return tm_client::QueryRule{std::move(path), "regex", std::move(regex), ignore_case};
}

}  // namespace

// Stands in when category_rules_from has no rule left to give. Paths run from the top category
// down and count as a whole: "Video" appears under both Work and Media. The last argument of each
// rule is ignore_case.
std::vector<tm_client::QueryRule> default_category_rules() {
  return {
      rule({"Work"}, "Google Docs|libreoffice|ReText", false),
      rule({"Work", "Programming"}, "GitHub|Stack Overflow|BitBucket|Gitlab|vim|Spyder|kate|Ghidra|Scite", false),
      rule({"Work", "Programming", "Timora"}, "Timora|tm-", true),
      rule({"Work", "Image"}, "Gimp|Inkscape", false),
      rule({"Work", "Video"}, "Kdenlive", false),
      rule({"Work", "Audio"}, "Audacity", false),
      rule({"Work", "3D"}, "Blender", false),
      rule({"Media", "Games"}, "Minecraft|RimWorld", false),
      rule({"Media", "Video"}, "YouTube|Plex|VLC", false),
      rule({"Media", "Social Media"}, "reddit|Facebook|Twitter|Instagram|devRant", true),
      rule({"Media", "Music"}, "Spotify|Deezer", true),
      rule({"Comms", "IM"}, "Messenger|Telegram|Signal|WhatsApp|Rambox|Slack|Riot|Discord|Nheko", false),
      rule({"Comms", "Email"}, "Gmail|Thunderbird|mutt|alpine", false),
  };
}

std::vector<tm_client::QueryRule> category_rules_from(const std::vector<ClassSetting>& classes) {
  std::vector<tm_client::QueryRule> out;
  for (const ClassSetting& c : classes) {
    // One rule that cannot be quoted is left out with a warning, and the others still apply.
    if (const char* field = unquotable_field(c)) {
      TM_WARN(kTarget, "Skipping category rule {}: its {} ends in a backslash, which a query text cannot quote",
              tm_models::escape_controls(joined(c.name)), field);
      continue;
    }
    out.push_back(tm_client::QueryRule{c.name, c.rule.type, c.rule.regex, c.rule.ignore_case});
  }
  // This holds also when classes were given but every one of them was skipped.
  if (out.empty()) return default_category_rules();
  return out;
}

// Undoes the joining with " > ": "Work > Programming" gives two parts. An empty name gives one
// empty part, so the result is never an empty vector.
std::vector<std::string> split_category_name(std::string_view name) {
  std::vector<std::string> out;
  for (;;) {
    auto cut = name.find(" > ");
    // At the last part cut is npos, and substr then takes all that is left.
    out.emplace_back(name.substr(0, cut));
    if (cut == std::string_view::npos) break;
    name.remove_prefix(cut + 3);
  }
  return out;
}

// Looks for the class of the path itself, then of each shorter prefix, and returns the first score
// found, or 0. With a score of 5 on Work and none on Work > Programming, the path Work >
// Programming scores 5.
double category_score(const std::vector<std::string>& path, const std::vector<ClassSetting>& classes) {
  // std::equal reads n parts of path, so n must not exceed its size. Of several classes with the
  // same name only the first counts, even if it has no score.
  auto first_named = [&](std::size_t n) -> const ClassSetting* {
    for (const ClassSetting& c : classes) {
      if (c.name.size() == n && std::equal(c.name.begin(), c.name.end(), path.begin())) return &c;
    }
    return nullptr;
  };
  // The loop below stops at one part, so a class with an empty name can match only here, for an
  // empty path.
  if (path.empty()) {
    const ClassSetting* c = first_named(0);
    return c ? score_of(*c).value_or(0.0) : 0.0;
  }
  // n is unsigned; ending at 1 keeps it from wrapping below zero.
  for (std::size_t n = path.size(); n >= 1; --n) {
    if (const ClassSetting* c = first_named(n)) {
      if (auto s = score_of(*c)) return *s;
    }
  }
  return 0.0;
}

}  // namespace tm_notify
