/*
 * Turns the server's raw answers for two settings into usable values and keeps the class list for
 * a while. The interpreters log a failed answer and give back an empty list or no pattern, so
 * callers have no error to handle. ClassesCache runs the caller's fetch only when its entry is
 * absent or too old.
 */
#include "tm_notify/settings.hpp"

#include <mutex>

#include "tm_platform/log.hpp"

namespace tm_notify {
namespace {

constexpr std::string_view kTarget = "tm_notify";

// Unicode White_Space, as code points.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// The code point that starts at `i` of valid UTF-8 text, and its length.
std::pair<char32_t, std::size_t> decode_at(std::string_view s, std::size_t i) {
  auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) return {b, 1};
  std::size_t n = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : 2;
  // Keeps the payload bits of the lead byte. For E2 80 83, n is 3 and the mask 0x0F leaves 2; the
  // two following bytes add six bits each, giving 0x80 and then 0x2003.
  char32_t c = b & (0xFF >> (n + 1));
  for (std::size_t k = 1; k < n && i + k < s.size(); ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return {c, n};
}

}  // namespace

std::string trim_unicode_space(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    auto [c, n] = decode_at(s, begin);
    if (!is_white_space(c)) break;
    begin += n;
  }
  std::size_t end = begin;
  for (std::size_t i = begin; i < s.size();) {
    auto [c, n] = decode_at(s, i);
    i += n;
    // `end` moves only past a character that is not space, so inner spaces stay: for "a b  " it
    // stops at 3.
    if (!is_white_space(c)) end = i;
  }
  return std::string(s.substr(begin, end - begin));
}

std::vector<ClassSetting> classes_from_answer(const SettingAnswer& answer) {
  if (!answer) {
    TM_WARN(kTarget, "Failed to get classes from server");
    return {};
  }
  // Null is an ordinary answer with no classes, so it is not logged.
  if (answer->is_null()) return {};
  auto list = classes_from_value(*answer);
  if (!list) {
    TM_WARN(kTarget, "Failed to deserialize classes setting: {}", list.error().to_string());
    return {};
  }
  return std::move(*list);
}

std::optional<std::string> pattern_from_answer(const SettingAnswer& answer) {
  if (!answer) {
    TM_WARN(kTarget, "Failed to fetch always_active_pattern: {}", answer.error());
    return std::nullopt;
  }
  // Null or any other type means no pattern, without a warning; so does text that is blank after
  // trimming.
  if (!answer->is_string()) return std::nullopt;
  std::string trimmed = trim_unicode_space(answer->get_ref<const std::string&>());
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

ClassesCache::ClassesCache(Clock clock) : clock_(std::move(clock)) {}

// No lock is held during the fetch, so a slow server does not block other callers. Several callers
// that find the entry stale may each fetch, and the last to store wins. The empty list of a failed
// fetch is stored like any other.
std::vector<ClassSetting> ClassesCache::get(const Fetch& fetch) {
  tm_models::Instant now = clock_();
  {
    std::shared_lock lock(mu_);
    if (entry_) {
      // Whole seconds, rounded toward zero, of the signed difference.
      auto elapsed = static_cast<std::int64_t>(now.since(entry_->stored_at).total_nanos() / 1'000'000'000);
      if (elapsed < kFreshSeconds) return entry_->classes;
    }
  }
  std::vector<ClassSetting> list = classes_from_answer(fetch());
  // The clock is read again so that the age counts from the end of the fetch, not from its start.
  tm_models::Instant stored_at = clock_();
  std::unique_lock lock(mu_);
  entry_ = Entry{stored_at, list};
  return list;
}

}  // namespace tm_notify
