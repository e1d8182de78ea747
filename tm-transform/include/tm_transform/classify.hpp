// Categorise and tag events by pattern rules.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tm_models/compact_event.hpp"
#include "tm_models/event.hpp"
#include "tm_transform/regex.hpp"

namespace tm_transform {

// One compiled pattern rule.
struct RegexRule {
  // The data keys whose values are tested, in order; nullopt tests every
  // string value of the data. Never present and empty.
  std::optional<std::vector<std::string>> select_keys;
  // Shared with every rule built from the same final pattern text while the
  // process-wide cache holds it.
  std::shared_ptr<const Regex> regex;
  // Built from an empty pattern text: never matches.
  bool empty_pattern = false;

  // Builds a rule. With `ignore_case` the final pattern is "(?i)" + pattern.
  // Compiled patterns come from a process-wide LRU cache of 512 entries keyed
  // by the final text, looked up and filled under one lock (compilations are
  // serialised); a failed compilation is not cached. An empty `select_keys`
  // fails with a parse error at position 0, "select_keys must not be empty",
  // before anything is compiled. Thread-safe.
  static std::expected<RegexRule, RegexError> create(std::string_view pattern, bool ignore_case,
                                                     std::optional<std::vector<std::string>> select_keys);

  // True when the rule matches a string value of `data` (see select_keys).
  // A failed search counts as no match for that value. Thread-safe.
  bool matches(const tm_models::Json& data) const;
};

// When a categorisation or tagging entry applies: never (None) or by pattern.
class Rule {
 public:
  enum class Kind { None, Regex };

  static Rule none() { return Rule(); }
  static Rule regex(RegexRule r) { return Rule(std::move(r)); }

  Kind kind() const { return regex_ ? Kind::Regex : Kind::None; }
  const RegexRule* regex_rule() const { return regex_ ? &*regex_ : nullptr; }
  bool matches(const tm_models::Json& data) const { return regex_ && regex_->matches(data); }

 private:
  Rule() = default;
  explicit Rule(RegexRule r) : regex_(std::move(r)) {}
  std::optional<RegexRule> regex_;
};

struct CategoryRule {
  std::optional<std::int64_t> priority;  // higher wins; default 10 x path depth
  std::vector<std::string> category;     // outermost first; empty never wins
  Rule rule;
};

struct TagRule {
  std::string tag;
  Rule rule;
};

// Sets "$category" of every event to the path of the best matching entry
// (highest rank, then the later entry), or ["Uncategorized"]. Events with
// identical data are tested once per call. Events keep their order and every
// other field. Never fails; callable from any thread.
std::vector<tm_models::Event> categorize(std::vector<tm_models::Event> events, const std::vector<CategoryRule>& rules);
// The same for events kept compactly, their data read and changed as text
// (never parsed whole): the same categories, and each data text exactly the
// compact text of the data the other form gives.
std::vector<tm_models::CompactEvent> categorize_compact(std::vector<tm_models::CompactEvent> events,
                                                        const std::vector<CategoryRule>& rules);

// Sets "$tags" of every event to the sorted, duplicate-free tags of all
// matching rules (possibly empty). Never fails; callable from any thread.
std::vector<tm_models::Event> tag(std::vector<tm_models::Event> events, const std::vector<TagRule>& rules);

}  // namespace tm_transform
