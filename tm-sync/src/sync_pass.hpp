// One pass of synchronisation between the local server and the sync folder,
// and the `list` subcommand. Log target `tm_sync::sync`. A pass runs on the
// caller's thread; each database it opens has its own datastore worker,
// released before the pass returns. The client is borrowed for the whole
// pass and used from this thread only.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "accessmethod.hpp"
#include "staging.hpp"
#include "bucket_copy.hpp"
#include "tm_client/blocking.hpp"
#include "tm_datastore/datastore.hpp"
#include "tm_sync/report.hpp"

namespace tm_sync {

// One pass in `mode` under pass_spec.path: pull from every other device's
// database found there (or from pass_spec.sync_db alone), then push the server's
// own buckets into the staging database. Returns the report; the caller
// persists it. On failure returns the error text; the report is persisted
// here only when every peer failed to open, every peer copy failed, or the
// push failed.
std::expected<SyncReport, std::string> sync_run(const tm_client::blocking::TmClient& client, const SyncSpec& pass_spec,
                                                SyncMode mode);

// Logs the buckets (and, when info is on, their event counts) of the
// server, of the own 2-level staging database and of every 2-level peer in
// the sync folder. Stops at the first failure with its text.
std::expected<void, std::string> run_list(const tm_client::blocking::TmClient& client);

// "Buckets in {}:", then " - {id}" and, only when info is on,
// "   eventcount: {n}" per bucket. Error: the first failing call's text.
std::expected<void, std::string> log_buckets(const AccessMethod& access);

}  // namespace tm_sync
