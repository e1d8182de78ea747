/*
 * Holds the process-wide profile name and the rules for valid names. The name is published once
 * through an atomic pointer, and current_profile, is_testing and default_port derive their answers
 * from it, falling back to "default" until it is set. set_profile does not validate, so a caller
 * that needs a valid name must run validate_profile_name first.
 */
#include "tm_env/profile.hpp"

#include <atomic>
#include <mutex>

#include <fmt/format.h>

#include "tm_models/json_fwd.hpp"
#include "tm_platform/ascii.hpp"
#include "tm_platform/fatal.hpp"
#include "tm_platform/utf8.hpp"

namespace tm_env {
namespace {

constexpr std::size_t kMaxProfileBytes = 32;

using tm_platform::ascii_alnum;

// The UTF-8 character starting at `i` (one byte when the sequence is broken),
// for messages.
std::string_view char_bytes_at(std::string_view s, std::size_t i) {
  auto c = static_cast<unsigned char>(s[i]);
  std::size_t n = c < 0x80 ? 1 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
  if (i + n > s.size()) n = 1;
  for (std::size_t k = 1; k < n; ++k) {
    if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return s.substr(i, 1);
  }
  return s.substr(i, n);
}

// The same as text: a broken sequence shows as U+FFFD.
std::string char_at(std::string_view s, std::size_t i) { return tm_platform::utf8_lossy(char_bytes_at(s, i)); }

// Set once, never freed: readers take no lock.
std::atomic<const std::string*> g_profile{nullptr};
std::mutex g_set_mu;

}  // namespace

// Returns the complaint, or nullopt when the name is valid. Length is counted in bytes: 32 pass,
// 33 do not.
std::optional<std::string> validate_profile_name(std::string_view name) {
  if (name.empty()) return "profile name must not be empty";
  if (name.size() > kMaxProfileBytes) {
    return fmt::format("profile name too long ({} chars, max {})", name.size(), kMaxProfileBytes);
  }
  if (!ascii_alnum(name[0])) {
    return fmt::format("profile name must start with a letter or digit, got '{}'", char_at(name, 0));
  }
  for (std::size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    if (!ascii_alnum(c) && c != '-' && c != '_') {
      return fmt::format("invalid character '{}' in profile name", char_at(name, i));
    }
  }
  // Checked last, so "Ab!" is reported for its '!' and not for its capital.
  for (char c : name) {
    if (c >= 'A' && c <= 'Z') return "profile name must be lowercase";
  }
  return std::nullopt;
}

// The first call decides; repeating the same name does nothing, and a different one is fatal. The
// mutex makes the check and the store one step, and the release store pairs with the acquire load
// in current_profile, so a reader sees a fully built string.
void set_profile(std::string_view name) {
  std::lock_guard lock(g_set_mu);
  const std::string* cur = g_profile.load(std::memory_order_acquire);
  if (cur == nullptr) {
    g_profile.store(new std::string(name), std::memory_order_release);
    return;
  }
  if (*cur != name) {
    tm_platform::fatal(fmt::format("set_profile called with conflicting value: existing={}, new={}",
                                   tm_models::debug_quoted(*cur), tm_models::debug_quoted(name)));
  }
}

// The view stays valid for the life of the process, because the string behind it is neither
// changed nor freed.
std::string_view current_profile() {
  const std::string* cur = g_profile.load(std::memory_order_acquire);
  return cur ? std::string_view(*cur) : std::string_view("default");
}

bool is_testing() { return current_profile() == "testing"; }

std::uint16_t default_port() { return is_testing() ? 5666 : 5600; }

}  // namespace tm_env
