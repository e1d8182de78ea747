#include "tm_platform/time_zone.hpp"

#include <chrono>
#include <ctime>
#include <exception>

#include <date/tz.h>

#include "tm_platform/env_var.hpp"
#include "tm_platform/file_read.hpp"

namespace tm_platform {
namespace {

const date::time_zone* as_zone(const void* p) { return static_cast<const date::time_zone*>(p); }

std::int32_t seconds_of(std::chrono::seconds s) { return static_cast<std::int32_t>(s.count()); }

// The C library's offset under the process's TZ, as local_time_text uses it.
std::int32_t clib_offset(std::int64_t unix_seconds) {
  std::time_t t = static_cast<std::time_t>(unix_seconds);
  std::tm tm{};
  if (!localtime_r(&t, &tm)) return 0;
  return static_cast<std::int32_t>(tm.tm_gmtoff);
}

// A local time under a zone known only by its offsets at UTC moments: the
// offsets a day before and after are the candidates (no zone changes twice
// within two days); a candidate holds when the moment it gives has it.
template <class OffsetAt>
LocalTimeInfo lookup_by_offsets(std::int64_t local, OffsetAt offset_at) {
  constexpr std::int64_t kDay = 86400;
  const std::int32_t early = offset_at(local - kDay);
  const std::int32_t late = offset_at(local + kDay);
  const bool early_holds = offset_at(local - early) == early;
  const bool late_holds = offset_at(local - late) == late;
  LocalTimeInfo out;
  if (early == late || (early_holds != late_holds)) {
    out.before = out.after = early_holds ? early : late;
    if (early_holds || late_holds) return out;
  }
  out.before = early;
  out.after = late;
  out.kind = early_holds && late_holds ? LocalTimeInfo::Kind::Overlap : LocalTimeInfo::Kind::Gap;
  return out;
}

// The zone file the C library reads for a TZ name: an absolute path as it is,
// any other name below TZDIR (the system's zoneinfo folder when unset).
std::string zone_file_path(std::string_view name) {
  if (name.starts_with('/')) return std::string(name);
  std::string dir = env_var("TZDIR").value_or("");
  if (dir.empty()) dir = "/usr/share/zoneinfo";
  if (!dir.ends_with('/')) dir += '/';
  return dir + std::string(name);
}

// Whether the C library takes the TZ name as a zone file: a regular file that
// begins as every compiled zone file does.
bool names_zone_file(std::string_view name) {
  auto bytes = read_whole_file(zone_file_path(name));
  return bytes && bytes->starts_with("TZif");
}

}  // namespace

TimeZone TimeZone::utc() { return TimeZone(Kind::Utc, nullptr, "UTC"); }

std::optional<TimeZone> TimeZone::named(std::string_view name) {
  try {
    const date::time_zone* z = date::locate_zone(name);
    return TimeZone(Kind::Database, z, std::string(name));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

TimeZone::Local TimeZone::local_checked() {
  if (auto tz = env_var("TZ")) {
    std::string_view name = *tz;
    if (!name.empty() && name.front() == ':') name.remove_prefix(1);
    if (name.empty()) return {utc(), std::nullopt};
    if (auto z = named(name)) return {*z, std::nullopt};
    // A file the database does not list ("posix/Europe/Berlin", an absolute
    // path) or a POSIX rule: the C library's reading of it is the zone.
    if (names_zone_file(name) || is_posix_tz_rule(name)) {
      ::tzset();  // the C library reads TZ now, whatever it read before
      return {TimeZone(Kind::CLibrary, nullptr, std::string(name)), std::nullopt};
    }
    return {utc(), std::string(*tz)};
  }
  try {
    const date::time_zone* z = date::current_zone();
    return {TimeZone(Kind::Database, z, std::string(z->name())), std::nullopt};
  } catch (const std::exception&) {
    return {utc(), std::nullopt};
  }
}

TimeZone TimeZone::local() { return local_checked().zone; }

std::int32_t TimeZone::offset_at(std::int64_t unix_seconds) const {
  if (kind_ == Kind::CLibrary) return clib_offset(unix_seconds);
  if (!zone_) return 0;
  date::sys_seconds t{std::chrono::seconds(unix_seconds)};
  return seconds_of(as_zone(zone_)->get_info(t).offset);
}

LocalTimeInfo TimeZone::lookup_local(std::int64_t local_seconds) const {
  if (kind_ == Kind::CLibrary) return lookup_by_offsets(local_seconds, &clib_offset);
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
