// Privacy filters: rules that drop or redact events before they are stored.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tm_models/event.hpp"

namespace re2 {
class RE2;
}

namespace tm_datastore {

enum class PrivacyFilterAction { Drop, Redact };

struct PrivacyFilterRule {
  bool enabled = false;
  std::optional<std::string> bucket_prefix;
  std::optional<std::string> field;  // dotted path into the event's data
  std::string pattern;
  PrivacyFilterAction action = PrivacyFilterAction::Drop;
  std::optional<std::string> replacement;

  // Compiled on first use, on the worker's thread; a pattern that fails to
  // compile then never matches.
  struct Compiled;
  std::shared_ptr<Compiled> compiled;
};

// Reads and validates the stored list (a JSON array of rules). The first
// fault is returned as text: JSON errors as "Failed to parse privacy filter
// rules: {}", then the per-rule conditions in list order.
std::expected<std::vector<PrivacyFilterRule>, std::string> parse_privacy_filter_rules(std::string_view text);

// Passes one event through the rules in order: nullopt when a drop rule
// matches, else the event with every matching redaction applied. Fills the
// rules' compiled patterns; call from one thread at a time.
std::optional<tm_models::Event> apply_privacy_filters(std::vector<PrivacyFilterRule>& rules,
                                                      std::string_view bucket_id, tm_models::Event event);

}  // namespace tm_datastore
