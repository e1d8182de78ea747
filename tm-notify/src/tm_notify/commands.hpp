// The commands run_notifier dispatches to, once the process-wide slots are
// filled and notifications are enabled.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "tm_models/time.hpp"
#include "tm_notify/config.hpp"
#include "tm_notify/error.hpp"

namespace tm_notify {

// The notification service (`start`): returns at shutdown, or with an error
// when it cannot start. Returns at once, successfully, when `config` is
// disabled.
std::expected<void, Error> notification_service(const std::string& hostname, const NotificationConfig& config);

// The summary check-in of the day that holds `moment` (today when nullopt).
std::expected<void, Error> send_checkin(std::string_view title, std::optional<tm_models::Instant> moment);

// The detailed check-in (`checkin-detailed`): today's time at every category
// level, at most 10 lines.
std::expected<void, Error> detailed_checkin();

}  // namespace tm_notify
