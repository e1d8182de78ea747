// The plain `sync` subcommand: every device keeps "sync.db" in
// "{sync folder}/{hostname}/{device_id}/", and a pull takes one database per
// host folder. Log target `tm_sync::sync_wrapper`. Each function runs on the
// caller's thread and returns the pass's report for the caller to persist,
// or the error text ("Could not get sync dir" when the sync folder is
// unknown).
#pragma once

#include <expected>
#include <filesystem>
#include <string>

#include "tm_client/blocking.hpp"
#include "tm_sync/report.hpp"

namespace tm_sync {

// A push-only pass under the host folder named after the client's host name.
std::expected<SyncReport, std::string> push(const tm_client::blocking::TmClient& client);

// Waits for the server, then pulls the one database `db` below the folder
// of `host`.
std::expected<SyncReport, std::string> pull_from_db(const tm_client::blocking::TmClient& client,
                                                    const std::string& host, const std::filesystem::path& db);

// Pulls the best database found in "{host}/{device folder}/*.db". Errors:
// the host folder's listing error, "No db found in sync folder {}".
std::expected<SyncReport, std::string> pull(const std::string& host, const tm_client::blocking::TmClient& client);

// Pulls one database per device from every host folder, going on after a
// failed peer; when every attempted peer failed, persists the merged report
// and fails with "all {} peers failed; last error: {}".
std::expected<SyncReport, std::string> pull_all(const tm_client::blocking::TmClient& client);

}  // namespace tm_sync
