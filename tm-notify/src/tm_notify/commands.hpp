// The commands run_notifier dispatches to, once its notifier is made and
// notifications are enabled.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "tm_models/time.hpp"
#include "tm_notify/config.hpp"
#include "tm_notify/error.hpp"

namespace tm_notify {

class Notifier;
class StopRelay;

// The notification service (`start`): returns at shutdown, or with an error
// when it cannot start. Returns at once, successfully, when `config` is
// disabled. `stops`: where the run's stop signals already go; nullptr: the
// service takes them itself, until it returns.
std::expected<void, Error> notification_service(Notifier& notifier, const std::string& hostname,
                                                const NotificationConfig& config,
                                                std::shared_ptr<StopRelay> stops = nullptr);

}  // namespace tm_notify
