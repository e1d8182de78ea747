// The daemon: a pass at once, then a new pass `interval` after each
// successful one ends, until SIGINT, SIGTERM, SIGHUP or SIGQUIT. Log target
// tm_sync. Runs on the calling (main) thread; the signals are taken from the
// first call on for the rest of the process.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tm_client/blocking.hpp"
#include "tm_models/time.hpp"
#include "tm_sync/report.hpp"
#include "tool_error.hpp"

namespace tm_sync {

struct DaemonArgs {
  std::optional<tm_models::Instant> start_date;
  std::optional<std::vector<std::string>> buckets;
  std::optional<std::filesystem::path> sync_db;
  SyncMode mode = SyncMode::Push;
  std::chrono::milliseconds interval = std::chrono::minutes(5);
};

// Success once a stop signal ended a wait (a signal during a pass lets the
// pass finish and write its report first); otherwise the error that ended
// it: the sync folder's, the --sync-db checks' (before any pass), or a
// failing pass's (logged at error as "Error during sync cycle: {}"). After
// every successful pass the summary is logged and the report written.
std::expected<void, ToolError> run_daemon(const tm_client::blocking::TmClient& client, const DaemonArgs& args);

}  // namespace tm_sync
