/*
 * Formats times in the local time zone.
 */
#include "tm_platform/local_time.hpp"

namespace tm_platform {

std::string local_time_text(const char* strftime_format, std::time_t when) {
  std::tm tm{};
  localtime_r(&when, &tm);
  char buf[128];
  // strftime returns 0 when the text does not fit, which gives an empty string.
  std::size_t n = std::strftime(buf, sizeof buf, strftime_format, &tm);
  return std::string(buf, n);
}

std::time_t now_seconds() { return std::time(nullptr); }

}  // namespace tm_platform
