// What every notification carries to the display step.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tm_notify {

// The source of a notification; the names are the counters' keys.
enum class NotificationKind : std::uint8_t {
  Threshold = 0,
  Checkin = 1,
  ProductivityScore = 2,
  NewDay = 3,
  ServerStatus = 4,
  External = 5,
};

inline constexpr std::array<NotificationKind, 6> kAllKinds = {
    NotificationKind::Threshold, NotificationKind::Checkin,      NotificationKind::ProductivityScore,
    NotificationKind::NewDay,    NotificationKind::ServerStatus, NotificationKind::External,
};

// "threshold", "checkin", "productivity_score", "new_day", "server_status",
// "external". Pure.
std::string_view kind_name(NotificationKind kind);

// A notification as the local intake receives it; only the intake fills the
// sender.
struct NotificationRequest {
  std::string title;
  std::string message;
  std::optional<std::string> sender;

  friend bool operator==(const NotificationRequest&, const NotificationRequest&) = default;
};

// One element of the notification queue.
struct QueuedNotification {
  NotificationRequest request;
  NotificationKind kind = NotificationKind::External;
};

}  // namespace tm_notify
