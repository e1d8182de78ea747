/*
 * Guards the entry to the notification service. A disabled configuration returns success before
 * the shared state is touched, so it cannot fail on a missing client or hostname. Otherwise both
 * are checked first, and then the call reports that this build does not provide the service.
 */
#include "tm_notify/commands.hpp"

#include <fmt/format.h>

#include "tm_notify/state.hpp"
#include "tm_platform/log.hpp"

namespace tm_notify {
namespace {

constexpr std::string_view kTarget = "tm_notify";

// What every command needs from the spine before it can do its work.
std::expected<void, Error> spine_ready() {
  // The client is checked before the hostname, so its error is the one returned when both fail.
  if (auto c = client(); !c) return std::unexpected(c.error());
  if (auto h = hostname(); !h) return std::unexpected(h.error());
  return {};
}

Error not_built(std::string_view what) {
  return Error{fmt::format("{} is not available in this build of tm-notify", what), {}};
}

}  // namespace

std::expected<void, Error> notification_service(const std::string& hostname, const NotificationConfig& config) {
  if (!config.enabled) return {};
  if (auto r = spine_ready(); !r) return r;
  (void)hostname;
  return std::unexpected(not_built("The notification service"));
}

}  // namespace tm_notify
