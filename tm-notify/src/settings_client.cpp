// The process-wide settings fetches, over the client of the process-wide slot.
#include "tm_client/blocking.hpp"
#include "tm_notify/settings.hpp"
#include "tm_notify/state.hpp"

namespace tm_notify {
namespace {

// A missing client and a failed request both end as error text, so the interpreters handle one
// kind of failure.
SettingAnswer ask(std::string_view key) {
  auto c = client();
  if (!c) return std::unexpected(c.error().message);
  auto v = (*c)->get_setting(key);
  if (!v) return std::unexpected(v.error().to_string());
  return std::move(*v);
}

// Made on first use and never deleted, so threads still running at process exit can go on using
// it.
ClassesCache& classes_cache() {
  static auto* cache = new ClassesCache();
  return *cache;
}

}  // namespace

std::vector<ClassSetting> get_classes() {
  return classes_cache().get([] { return ask("classes"); });
}

std::optional<std::string> fetch_always_active_pattern() { return pattern_from_answer(ask("always_active_pattern")); }

}  // namespace tm_notify
