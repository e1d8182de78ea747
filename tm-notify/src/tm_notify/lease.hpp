// The capability lease: "lease.json" in "timora/tm-notify" under the local
// data folder, telling other local programs that the notification service
// runs, with a heartbeat and the receipt of the last toast. Written through
// a temporary name of the process ("lease.json.{pid}.tmp") and a rename, so
// a reader sees a whole file; never read.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "tm_models/time.hpp"
#include "tm_notify/error.hpp"

namespace tm_notify {

struct DeliveryPayload {
  std::optional<std::string> sender;
  std::string title;  // the notification's own title, not the displayed one
};

struct CapabilityLease {
  std::string capability = "tm-notify";
  std::uint32_t schema_version = 1;
  std::string desired_state = "enabled";
  std::string effective_state = "running";
  struct Owner {
    std::string process = "tm-notify";
    std::uint32_t pid = 0;
    std::string hostname;
  } owner;
  struct Heartbeat {
    tm_models::Instant last;
    std::int64_t expiry_after_seconds = 120;
  } heartbeat;
  struct Receipt {
    std::optional<tm_models::Instant> last_successful;
    std::optional<DeliveryPayload> last_payload;
  } delivery_receipt;

  // A record for this process and `hostname`, heartbeat at `now`, no receipt.
  static CapabilityLease fresh(std::string hostname, tm_models::Instant now);

  // Pretty JSON in member order: two spaces per level, ": " after names, no
  // final line feed; times in UTC with "Z". Pure.
  std::string to_json() const;
};

// The lease's path; creates "timora" and "tm-notify" under the local data
// folder (0700) on every call. "Failed to get local data dir" without one.
std::expected<std::filesystem::path, Error> lease_path();

// The temporary name of `pid`'s writes: "lease.json.{pid}.tmp" beside
// `lease`. Pure.
std::filesystem::path lease_temporary_path(const std::filesystem::path& lease, std::uint32_t pid);

// Writes the whole file: this process's temporary name created or
// truncated, flushed, then renamed over "lease.json". On failure the old
// file stays as it was.
std::expected<void, Error> write_lease(const CapabilityLease& lease);

// The service's record and its file. Thread-safe: every operation holds the
// record's lock.
class LeaseRecord {
 public:
  // Sets the record once (the service does it at start; a second set is
  // discarded).
  void install(CapabilityLease lease);

  // Applies `change` and writes the file. Gives nullopt (and changes
  // nothing) when no record is installed or the lease was retired;
  // otherwise the write's outcome.
  std::optional<std::expected<void, Error>> update(const std::function<void(CapabilityLease&)>& change);

  // Shutdown: from now on update writes nothing, then removes "lease.json"
  // when it still holds what this record wrote last. Another service's
  // lease (another process, or one written since) stays; a missing file is
  // no error.
  std::expected<void, Error> retire();

 private:
  std::mutex mu_;
  std::optional<CapabilityLease> lease_;
  std::optional<std::string> written_;  // the bytes of the last write that succeeded
  bool retired_ = false;
};

}  // namespace tm_notify
