#include "tm_platform/time_zone.hpp"

#include <chrono>
#include <exception>

#include <date/tz.h>

#include "tm_platform/env_var.hpp"

namespace tm_platform {
namespace {

const date::time_zone* as_zone(const void* p) { return static_cast<const date::time_zone*>(p); }

std::int32_t seconds_of(std::chrono::seconds s) { return static_cast<std::int32_t>(s.count()); }

}  // namespace

TimeZone TimeZone::utc() { return TimeZone(nullptr, "UTC"); }

std::optional<TimeZone> TimeZone::named(std::string_view name) {
  try {
    const date::time_zone* z = date::locate_zone(name);
    return TimeZone(z, std::string(name));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

TimeZone TimeZone::local() {
  if (auto tz = env_var("TZ")) {
    std::string_view name = *tz;
    if (!name.empty() && name.front() == ':') name.remove_prefix(1);
    if (name.empty()) return utc();
    if (auto z = named(name)) return *z;
  }
  try {
    const date::time_zone* z = date::current_zone();
    return TimeZone(z, std::string(z->name()));
  } catch (const std::exception&) {
    return utc();
  }
}

std::int32_t TimeZone::offset_at(std::int64_t unix_seconds) const {
  if (!zone_) return 0;
  date::sys_seconds t{std::chrono::seconds(unix_seconds)};
  return seconds_of(as_zone(zone_)->get_info(t).offset);
}

LocalTimeInfo TimeZone::lookup_local(std::int64_t local_seconds) const {
  if (!zone_) return {};
  date::local_seconds t{std::chrono::seconds(local_seconds)};
  date::local_info i = as_zone(zone_)->get_info(t);
  LocalTimeInfo out;
  out.before = seconds_of(i.first.offset);
  out.after = i.result == date::local_info::unique ? out.before : seconds_of(i.second.offset);
  out.kind = i.result == date::local_info::unique      ? LocalTimeInfo::Kind::Unique
             : i.result == date::local_info::nonexistent ? LocalTimeInfo::Kind::Gap
                                                         : LocalTimeInfo::Kind::Overlap;
  return out;
}

}  // namespace tm_platform
