// Time zones of the system's zone database, a zone file or POSIX rule from TZ
// (through the C library, as local_time_text sees it) or UTC, for local day boundaries and
// wall-clock schedules. Offsets are seconds east of UTC. A TimeZone is a small
// value; all calls are thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tm_platform {

// How a local wall-clock time maps to UTC.
struct LocalTimeInfo {
  enum class Kind { Unique, Gap, Overlap };
  Kind kind = Kind::Unique;
  // Unique: the offset in force. Gap and Overlap: the offset before the
  // change (`before`) and after it (`after`).
  std::int32_t before = 0;
  std::int32_t after = 0;
};

class TimeZone {
 public:
  static TimeZone utc();
  // A zone of the database by name ("Europe/Berlin", "Etc/GMT-1"), or nullopt.
  static std::optional<TimeZone> named(std::string_view name);
  // The zone TZ names, as the C library reads it: unset, the system's zone
  // (UTC when there is none); a leading ':' dropped; empty, UTC; a name of
  // the database, that zone; a zone file, by absolute path or relative to
  // TZDIR (default /usr/share/zoneinfo, so "posix/Europe/Berlin"), that file
  // as the C library reads it; a POSIX rule ("XXX+9", "ABC-5:45",
  // "CET-1CEST,M3.5.0,M10.5.0/3"), that rule; anything else, UTC, with the
  // text in `unknown`. Looked up on every call; not while another thread
  // changes the environment.
  struct Local;
  static Local local_checked();
  // local_checked().zone.
  static TimeZone local();

  const std::string& name() const { return name_; }
  // The offset in force at a UTC moment (seconds since the Unix epoch).
  std::int32_t offset_at(std::int64_t unix_seconds) const;
  // What a local time (seconds since 1970-01-01T00:00 on the local clock) is.
  LocalTimeInfo lookup_local(std::int64_t local_seconds) const;

 private:
  enum class Kind { Utc, Database, CLibrary };
  TimeZone(Kind kind, const void* zone, std::string name) : kind_(kind), zone_(zone), name_(std::move(name)) {}
  Kind kind_ = Kind::Utc;
  const void* zone_ = nullptr;  // the database's zone
  std::string name_;
};

struct TimeZone::Local {
  TimeZone zone;
  std::optional<std::string> unknown;  // TZ's text when no zone or rule matched
};

// Whether the C library reads `text` as a POSIX TZ rule: a zone name of three
// or more letters (or in <...>) and an offset, then whatever the C library
// makes of the rest ("XXX+9", "CET-1CEST,M3.5.0,M10.5.0/3"). Pure.
bool is_posix_tz_rule(std::string_view text);

}  // namespace tm_platform
