/*
 * Keeps a JSON file that states which process provides the capability, when it last gave a sign of
 * life and what it last delivered. LeaseRecord guards the lease in memory with a mutex: install
 * sets it, update changes it and rewrites the file, and retire takes the file away and blocks
 * later updates. It also remembers the text of its last successful write, by which retire tells
 * whether the file is still its own.
 */
#include "tm_notify/lease.hpp"

#include <mutex>

#include <unistd.h>

#include <fmt/format.h>

#include "tm_models/json.hpp"
#include "tm_models/timestamp.hpp"
#include "tm_platform/atomic_file.hpp"
#include "tm_platform/dir_entries.hpp"
#include "tm_platform/dir_ops.hpp"
#include "tm_platform/file_io.hpp"
#include "tm_platform/file_meta.hpp"
#include "tm_platform/known_folders.hpp"
#include "tm_platform/os_error.hpp"

namespace tm_notify {
namespace {

namespace fs = std::filesystem;

constexpr unsigned kFileMode = 0600;

Error os_error(const std::error_code& ec) { return Error{tm_platform::os_error_text(ec), {}}; }

std::string json_quoted(std::string_view s) {
  std::string out;
  tm_models::write_json_string(out, s);
  return out;
}

std::string time_or_null(const std::optional<tm_models::Instant>& t) {
  return t ? json_quoted(tm_models::timestamp_text(*t)) : "null";
}

}  // namespace

CapabilityLease CapabilityLease::fresh(std::string hostname, tm_models::Instant now) {
  CapabilityLease l;
  l.owner.pid = static_cast<std::uint32_t>(::getpid());
  l.owner.hostname = std::move(hostname);
  l.heartbeat.last = now;
  return l;
}

// The layout and key order are fixed, so an unchanged lease gives the same text again; retire
// relies on this text when it compares the file byte for byte.
std::string CapabilityLease::to_json() const {
  std::string payload = "null";
  if (delivery_receipt.last_payload) {
    const auto& p = *delivery_receipt.last_payload;
    payload = fmt::format("{{\n      \"sender\": {},\n      \"title\": {}\n    }}",
                          p.sender ? json_quoted(*p.sender) : "null", json_quoted(p.title));
  }
  return fmt::format(
      "{{\n"
      "  \"capability\": {},\n"
      "  \"schema_version\": {},\n"
      "  \"desired_state\": {},\n"
      "  \"effective_state\": {},\n"
      "  \"owner\": {{\n"
      "    \"process\": {},\n"
      "    \"pid\": {},\n"
      "    \"hostname\": {}\n"
      "  }},\n"
      "  \"heartbeat\": {{\n"
      "    \"last\": {},\n"
      "    \"expiry_after_seconds\": {}\n"
      "  }},\n"
      "  \"delivery_receipt\": {{\n"
      "    \"last_successful\": {},\n"
      "    \"last_payload\": {}\n"
      "  }}\n"
      "}}",
      json_quoted(capability), schema_version, json_quoted(desired_state), json_quoted(effective_state), json_quoted(owner.process),
      owner.pid, json_quoted(owner.hostname), json_quoted(tm_models::timestamp_text(heartbeat.last)),
      heartbeat.expiry_after_seconds, time_or_null(delivery_receipt.last_successful), payload);
}

// Creates the folder as a side effect, with access for the owner only, so callers can write to the
// path at once.
std::expected<fs::path, Error> lease_path() {
  auto base = tm_platform::local_data_dir();
  if (!base) return std::unexpected(Error{"Failed to get local data dir", {}});
  fs::path folder = *base / "timora" / "tm-notify";
  if (auto ec = tm_platform::make_dirs(folder, 0700)) {
    return std::unexpected(Error{fmt::format("{} (creating the lease folder {})", tm_platform::os_error_text(ec),
                                             folder.string()),
                                 {}});
  }
  return folder / "lease.json";
}

// For lease.json and pid 42 this gives lease.json.42.tmp in the same folder, which keeps the later
// rename within one file system.
fs::path lease_temporary_path(const fs::path& lease, std::uint32_t pid) {
  fs::path tmp = lease;
  tmp.replace_filename(fmt::format("{}.{}.tmp", lease.filename().string(), pid));
  return tmp;
}

// The temporary name is the same for all threads of the process, so calls must not overlap;
// LeaseRecord::update makes them with its mutex held.
std::expected<void, Error> write_lease(const CapabilityLease& lease) {
  auto path = lease_path();
  if (!path) return std::unexpected(path.error());
  // A name of this process's own: two services of one user (on different
  // ports) must not rename each other's half-written file into place.
  const fs::path tmp = lease_temporary_path(*path, static_cast<std::uint32_t>(::getpid()));
  // A temporary file left by an earlier failed rename is ours to replace.
  if (auto ec = tm_platform::remove_file(tmp); ec && ec != std::errc::no_such_file_or_directory) {
    return std::unexpected(os_error(ec));
  }
  if (auto ec = tm_platform::publish_file(*path, lease.to_json(), kFileMode, tmp, tm_platform::rename_replace)) {
    return std::unexpected(os_error(ec));
  }
  return {};
}

void LeaseRecord::install(CapabilityLease lease) {
  std::lock_guard lock(mu_);
  // The first lease stays; a later install is ignored.
  if (!lease_) lease_ = std::move(lease);
}

// Returns an empty optional when there is nothing to update, otherwise the result of the write.
// The change runs under the mutex, so it must not call back into this record. If the write fails,
// the change stays in memory and goes out with the next successful update.
std::optional<std::expected<void, Error>> LeaseRecord::update(const std::function<void(CapabilityLease&)>& change) {
  std::lock_guard lock(mu_);
  if (!lease_ || retired_) return std::nullopt;
  change(*lease_);
  auto w = write_lease(*lease_);
  if (w) written_ = lease_->to_json();
  return w;
}

std::expected<void, Error> LeaseRecord::retire() {
  std::lock_guard lock(mu_);
  // Set before any step that can fail, so that even after an error here no late update writes the
  // file again.
  retired_ = true;
  auto path = lease_path();
  if (!path) return std::unexpected(path.error());
  auto exists = tm_platform::entry_exists(*path);
  if (!exists) return std::unexpected(os_error(exists.error()));
  if (!*exists) return {};
  // Two services of one user share the file: only the one that wrote what
  // is there now may take it away.
  auto held = tm_platform::read_file(*path);
  // The file may vanish between the existence check and the read, for instance when the other
  // service retires; the goal is reached then.
  if (!held && held.error() == std::errc::no_such_file_or_directory) return {};
  if (!held) return std::unexpected(os_error(held.error()));
  if (!written_ || *held != *written_) return {};
  if (auto ec = tm_platform::remove_file(*path)) return std::unexpected(os_error(ec));
  return {};
}

}  // namespace tm_notify
