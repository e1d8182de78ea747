/*
 * Parses a JSON list of privacy rules and applies them to events. Parsing reads each rule from its
 * map or sequence form, then validates the whole list, so a single bad rule refuses all of it.
 * Applying runs an event through the rules in order, and each rule may drop it or overwrite one
 * text member of its data. The compiled pattern is stored in the rule at first use, so applying
 * changes the rules and needs exclusive access to them.
 */
#include "privacy.hpp"

#include <re2/re2.h>

#include "tm_models/field_readers.hpp"
#include "tm_models/json_reader.hpp"
#include "tm_models/record_fields.hpp"

namespace tm_datastore {

// The result of one compile attempt. A present Compiled with a null re records a failure, so the
// pattern is not tried again for every event.
struct PrivacyFilterRule::Compiled {
  std::unique_ptr<re2::RE2> re;  // null when the pattern did not compile
};

namespace {

using tm_models::JsonError;
using tm_models::JsonReader;

constexpr std::string_view kRule = "struct PrivacyFilterRule";

// Gives nullopt for an explicit null, the same value a field left out of the map form keeps.
std::expected<std::optional<std::string>, JsonError> read_opt_string(JsonReader& r) {
  auto null = r.read_null_if_present();
  if (!null) return std::unexpected(null.error());
  if (*null) return std::optional<std::string>();
  auto s = tm_models::read_string_field(r);
  if (!s) return std::unexpected(s.error());
  return std::optional<std::string>(std::move(*s));
}

// The comparison is exact, so "Drop" is refused as an unknown variant.
std::expected<PrivacyFilterAction, JsonError> action_from_name(JsonReader& r, const std::string& name) {
  if (name == "drop") return PrivacyFilterAction::Drop;
  if (name == "redact") return PrivacyFilterAction::Redact;
  return std::unexpected(r.fix(tm_models::data_error("unknown variant `" + name + "`, expected `drop` or `redact`")));
}

// "drop" / "redact", or {"drop": null} / {"redact": null}.
std::expected<PrivacyFilterAction, JsonError> read_action(JsonReader& r) {
  // Only looks at the next character, so read_string still finds its opening quote; the object
  // branch has to eat the brace itself.
  auto c = r.peek_ws();
  if (c && *c == '"') {
    auto s = r.read_string("a string");
    if (!s) return std::unexpected(s.error());
    return action_from_name(r, *s);
  }
  if (c && *c == '{') {
    r.eat();
    bool first = true;
    auto key = r.next_key(first);
    if (!key) return std::unexpected(key.error());
    if (!*key) return std::unexpected(r.error(tm_models::JsonErrorKind::Syntax, "expected value"));
    auto a = action_from_name(r, **key);
    if (!a) return a;
    // The name carries no payload, so only null may follow it, and then only the closing brace:
    // {"drop": 1} and {"drop": null, "redact": null} are both errors.
    auto null = r.read_null_if_present();
    if (!null) return std::unexpected(null.error());
    if (!*null) return std::unexpected(r.invalid_type_here("unit"));
    auto close = r.peek_ws();
    if (!close) return std::unexpected(r.error(tm_models::JsonErrorKind::Eof, "EOF while parsing an object"));
    if (*close != '}') return std::unexpected(r.error(tm_models::JsonErrorKind::Syntax, "expected value"));
    r.eat();
    return a;
  }
  if (!c) return std::unexpected(r.peek_error(tm_models::JsonErrorKind::Eof, "EOF while parsing a value"));
  return std::unexpected(r.peek_error(tm_models::JsonErrorKind::Syntax, "expected value"));
}

// Reads field `index` (0 enabled, 1 bucket_prefix, 2 field, 3 pattern,
// 4 action, 5 replacement) into `rule`, in sequence and map form alike.
std::expected<void, JsonError> read_rule_field(JsonReader& r, int index, PrivacyFilterRule& rule) {
  // Assigns only after a successful read; on an error the field keeps its earlier value and the
  // error is passed on.
  auto store = [](auto v, auto& into) -> std::expected<void, JsonError> {
    if (!v) return std::unexpected(v.error());
    into = std::move(*v);
    return {};
  };
  switch (index) {
    case 0: return store(tm_models::read_bool_field(r), rule.enabled);
    case 1: return store(read_opt_string(r), rule.bucket_prefix);
    case 2: return store(read_opt_string(r), rule.field);
    case 3: return store(tm_models::read_string_field(r), rule.pattern);
    case 4: return store(read_action(r), rule.action);
    case 5: return store(read_opt_string(r), rule.replacement);
  }
  return {};
}

std::expected<PrivacyFilterRule, JsonError> read_rule_body(JsonReader& r, JsonReader::Shape shape) {
  // A name's position here is the index read_rule_field switches on, and the required list {0, 3,
  // 4} uses the same numbers. Reordering the names means changing all three places, as well as the
  // sequence form's element order.
  static constexpr std::string_view kNames[] = {"enabled", "bucket_prefix", "field", "pattern", "action", "replacement"};
  PrivacyFilterRule rule;
  auto take = [&](std::size_t f) { return read_rule_field(r, static_cast<int>(f), rule); };
  auto ok = shape == JsonReader::Shape::Seq
                ? tm_models::read_record_positions(r, 6, 6, "struct PrivacyFilterRule with 6 elements", take)
                : tm_models::read_record_fields(r, kNames, {0, 3, 4}, take);  // enabled, pattern, action
  if (!ok) return std::unexpected(ok.error());
  return rule;
}

std::expected<std::vector<PrivacyFilterRule>, JsonError> read_rules(JsonReader& r) {
  return tm_models::read_sequence(r, [](JsonReader& rr) -> std::expected<PrivacyFilterRule, JsonError> {
    // begin() reports whether the rule is written as a sequence or a map; the body is read in that
    // shape, and its result goes through finish() so the opened value is closed.
    auto rs = rr.begin(kRule);
    if (!rs) return std::unexpected(rs.error());
    return rr.finish(*rs, read_rule_body(rr, *rs));
  });
}

// Resolves the dotted path to the string member it names, or null.
tm_models::Json* find_text_member(tm_models::Json& data, const std::string& path) {
  // For "window.title" the first pass looks up "window", the second looks up "title" in the object
  // found there. Each step needs an object, so arrays are not entered, and a member whose own name
  // contains a dot cannot be reached.
  tm_models::Json* cur = &data;
  std::size_t start = 0;
  while (true) {
    std::size_t dot = path.find('.', start);
    std::string name = path.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
    if (!cur->is_object()) return nullptr;
    auto& obj = cur->get_ref<tm_models::Json::object_t&>();
    auto it = obj.find(name);
    if (it == obj.end()) return nullptr;
    cur = &it->second;
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  return cur->is_string() ? cur : nullptr;
}

}  // namespace

std::expected<std::vector<PrivacyFilterRule>, std::string> parse_privacy_filter_rules(std::string_view text) {
  JsonReader r(text);
  auto rules = read_rules(r);
  if (rules) {
    // Text left over after the list is an error too, so a valid list followed by stray characters
    // is refused.
    if (auto end = r.end(); !end) rules = std::unexpected(end.error());
  }
  if (!rules) return std::unexpected("Failed to parse privacy filter rules: " + rules.error().to_string());
  RE2::Options opts;
  opts.set_log_errors(false);
  // Disabled rules are checked as well, so switching one on later cannot bring in an unchecked
  // pattern. The first rule that fails decides the message.
  for (const auto& rule : *rules) {
    std::string p = tm_models::debug_quoted(rule.pattern);
    bool redact = rule.action == PrivacyFilterAction::Redact;
    if (redact && (!rule.replacement || rule.replacement->empty()))
      return std::unexpected("Redact rule with pattern " + p +
                             " is missing `replacement` \xE2\x80\x94 add a non-empty replacement string or use action=drop");
    if (redact && !rule.field)
      return std::unexpected("Redact rule with pattern " + p +
                             " is missing `field` \xE2\x80\x94 specify which data field to redact (e.g. \"title\")");
    if (!redact && !rule.field)
      return std::unexpected("Drop rule with pattern " + p +
                             " is missing `field` \xE2\x80\x94 without a field path the pattern is never evaluated and "
                             "every event in the matching bucket is dropped (specify a dotted field path, e.g. "
                             "\"title\")");
    // Compiled only to check the syntax and then discarded; apply_privacy_filters compiles its own
    // copy when the rule is first needed.
    RE2 re(rule.pattern, opts);
    if (!re.ok()) return std::unexpected("Rule with pattern " + p + " has an invalid regex: " + re.error());
  }
  return std::move(*rules);
}

// Returns the event, possibly redacted, or nullopt once a drop rule matches. Redaction edits the
// event in place, so a later rule sees the replacement text and not the original.
std::optional<tm_models::Event> apply_privacy_filters(std::vector<PrivacyFilterRule>& rules, std::string_view bucket_id,
                                                      tm_models::Event event) {
  for (auto& rule : rules) {
    if (!rule.enabled) continue;
    // Without a prefix the rule covers every bucket; with one, the comparison is case-sensitive.
    if (rule.bucket_prefix && !bucket_id.starts_with(*rule.bucket_prefix)) continue;
    if (!rule.field) continue;  // validation refuses such rules
    tm_models::Json* member = find_text_member(event.data, *rule.field);
    // A path that is missing or does not end in a string means the rule does not apply, and the
    // event goes on to the next rule.
    if (!member) continue;
    if (!rule.compiled) {
      rule.compiled = std::make_shared<PrivacyFilterRule::Compiled>();
      RE2::Options opts;
      opts.set_log_errors(false);
      auto re = std::make_unique<re2::RE2>(rule.pattern, opts);
      if (re->ok()) rule.compiled->re = std::move(re);
    }
    // PartialMatch looks for the pattern anywhere in the text, so "bank" also matches "my bank
    // account". A redact rule then replaces the member's whole text, not just the matching part.
    if (!rule.compiled->re || !RE2::PartialMatch(member->get_ref<const std::string&>(), *rule.compiled->re)) continue;
    if (rule.action == PrivacyFilterAction::Drop) return std::nullopt;
    *member = *rule.replacement;
  }
  return event;
}

}  // namespace tm_datastore
