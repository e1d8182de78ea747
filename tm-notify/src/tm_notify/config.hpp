// The notifier's configuration record, with its built-in defaults.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tm_notify {

// One threshold alert on a category's time today.
struct AlertConfig {
  std::string category;  // a path joined with " > ", or "All" for the whole day
  std::optional<std::string> label;  // shown instead of the category when set
  std::vector<std::uint64_t> thresholds_minutes;
  bool positive = false;  // true: a goal; false: a warning about time spent

  friend bool operator==(const AlertConfig&, const AlertConfig&) = default;
};

// The four default alerts: All, Media > Social Media, Media, Work.
std::vector<AlertConfig> default_alerts();

// A default-constructed record is the built-in default: disabled, the
// default alerts, every switch on, no intake.
struct NotificationConfig {
  bool enabled = false;  // master switch: off stops every command
  std::vector<AlertConfig> alerts = default_alerts();
  bool hourly_checkins = true;
  bool new_day_greetings = true;
  bool server_monitoring = true;
  bool productivity_score = true;
  std::uint16_t http_port = 0;  // 0: no local intake

  friend bool operator==(const NotificationConfig&, const NotificationConfig&) = default;
};

}  // namespace tm_notify
