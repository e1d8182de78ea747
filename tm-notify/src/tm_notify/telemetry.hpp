// The notifier's delivery counters: one process-wide record, per kind, made
// on first use and never reset.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "tm_models/time.hpp"
#include "tm_notify/notification.hpp"

namespace tm_notify::telemetry {

inline constexpr std::string_view kTarget = "tm_notify::telemetry";

struct Counts {
  std::uint64_t shown = 0;      // desktop notifications
  std::uint64_t forwarded = 0;  // JSON lines in output-only mode
  std::optional<std::uint64_t> dismissed;  // never known: always none

  friend bool operator==(const Counts&, const Counts&) = default;
};

enum class Column { Shown, Forwarded };

// A copy of the record: every kind by name, and when the record was made.
struct Snapshot {
  std::map<std::string, Counts> counts;
  tm_models::Instant session_started;
};

// Adds `n` to the column of the kind. Never fails; thread-safe.
void count_notification(NotificationKind kind, Column column, std::uint64_t n);

// Makes the record when it does not exist yet (the service does so before
// its liveness thread starts) and returns a copy. Thread-safe.
Snapshot snapshot();

}  // namespace tm_notify::telemetry
