// Time zones of the system's zone database (or UTC when none is known), for
// local day boundaries and wall-clock schedules. Offsets are seconds east of
// UTC. A TimeZone is a small value; all calls are thread-safe.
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
  // TZ when set (a leading ':' dropped; empty means UTC) and known to the
  // database, else the system's zone, else UTC. Looked up on every call.
  static TimeZone local();

  const std::string& name() const { return name_; }
  // The offset in force at a UTC moment (seconds since the Unix epoch).
  std::int32_t offset_at(std::int64_t unix_seconds) const;
  // What a local time (seconds since 1970-01-01T00:00 on the local clock) is.
  LocalTimeInfo lookup_local(std::int64_t local_seconds) const;

 private:
  TimeZone(const void* zone, std::string name) : zone_(zone), name_(std::move(name)) {}
  const void* zone_ = nullptr;  // the database's zone; nullptr: UTC
  std::string name_;
};

}  // namespace tm_platform
