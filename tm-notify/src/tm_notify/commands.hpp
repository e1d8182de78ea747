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

namespace tm_platform {
class StopSignals;
}

namespace tm_notify {

class Notifier;

// The notification service (`start`): returns at shutdown, or with an error
// when it cannot start. Returns at once, successfully, when `config` is
// disabled. With `keep_signals`, the installed stop signals' handler is
// handed over there instead of going with the service.
std::expected<void, Error> notification_service(Notifier& notifier, const std::string& hostname,
                                                const NotificationConfig& config,
                                                std::unique_ptr<tm_platform::StopSignals>* keep_signals = nullptr);

}  // namespace tm_notify
