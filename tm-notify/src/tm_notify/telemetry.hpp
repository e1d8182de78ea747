// The notifier's delivery counters: one record per notifier, per kind, never
// reset.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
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

// The counters of one session, which starts when the record is made.
class Record {
 public:
  explicit Record(tm_models::Instant session_started = tm_models::Instant::now());

  // Adds `n` to the column of the kind. Never fails; thread-safe.
  void count(NotificationKind kind, Column column, std::uint64_t n);
  // A copy of the counters, every kind at zero until counted. Thread-safe.
  Snapshot snapshot() const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, Counts> counts_;
  const tm_models::Instant session_started_;
};

}  // namespace tm_notify::telemetry
