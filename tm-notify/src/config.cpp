/*
 * Supplies the built-in alerts; each row gives category, label, rising thresholds in minutes and
 * the positive flag.
 */
#include "tm_notify/config.hpp"

namespace tm_notify {

std::vector<AlertConfig> default_alerts() {
  return {
      {"All", "All", {60, 120, 240, 360, 480}, false},
      {"Media > Social Media", "\U0001F426 Social Media", {15, 30, 60}, false},
      {"Media", "\U0001F4FA Media", {30, 60, 120, 240}, false},
      {"Work", "\U0001F4BC Work", {15, 30, 60, 120, 240}, true},
  };
}

}  // namespace tm_notify
