/*
 * Maps each notification kind to a fixed text name; the switch has no default, so compilers can
 * warn of an unhandled kind, and an unlisted value becomes "external".
 */
#include "tm_notify/notification.hpp"

namespace tm_notify {

std::string_view kind_name(NotificationKind kind) {
  switch (kind) {
    case NotificationKind::Threshold: return "threshold";
    case NotificationKind::Checkin: return "checkin";
    case NotificationKind::ProductivityScore: return "productivity_score";
    case NotificationKind::NewDay: return "new_day";
    case NotificationKind::ServerStatus: return "server_status";
    case NotificationKind::External: return "external";
  }
  return "external";
}

}  // namespace tm_notify
