// The server settings the queries share: the category rules ("classes"),
// cached for 300 s, and the always-active pattern, fetched every time. Both
// absorb every failure: no rules is an empty list, no pattern is nullopt.
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "tm_models/json.hpp"
#include "tm_models/time.hpp"
#include "tm_notify/classes.hpp"

namespace tm_notify {

// What a settings call gave: the value, or the client's error text.
using SettingAnswer = std::expected<tm_models::Json, std::string>;

// The rules in a "classes" answer: an error gives none and logs "Failed to get
// classes from server"; null none, silently; an array whose every element
// reads gives them in order; anything else none, logging "Failed to
// deserialize classes setting: {}" (warn, target tm_notify). Thread-safe.
std::vector<ClassSetting> classes_from_answer(const SettingAnswer& answer);

// The pattern in an "always_active_pattern" answer: a text with Unicode white
// space trimmed from both ends, nullopt when that leaves nothing or the value
// is no text. An error logs "Failed to fetch always_active_pattern: {}" (warn,
// target tm_notify). Thread-safe.
std::optional<std::string> pattern_from_answer(const SettingAnswer& answer);

// `text` without Unicode White_Space at either end. Pure.
std::string trim_unicode_space(std::string_view text);

// The "classes" cache: a stored list is served while fewer than 300 whole
// seconds (rounded toward zero, signed, so a clock set back keeps it fresh)
// have passed since it was stored; otherwise `fetch` runs (no lock held) and
// its list, empty ones included, replaces the entry. Thread-safe: lookups
// share a lock, stores take it alone; two callers that miss both fetch.
class ClassesCache {
 public:
  using Clock = std::function<tm_models::Instant()>;
  using Fetch = std::function<SettingAnswer()>;

  static constexpr std::int64_t kFreshSeconds = 300;

  explicit ClassesCache(Clock clock = &tm_models::Instant::now);
  std::vector<ClassSetting> get(const Fetch& fetch);

 private:
  struct Entry {
    tm_models::Instant stored_at;
    std::vector<ClassSetting> classes;
  };
  Clock clock_;
  std::shared_mutex mu_;
  std::optional<Entry> entry_;
};

}  // namespace tm_notify
