#include "tm_server/startup.hpp"

#include <cstdio>
#include <filesystem>
#include <system_error>

#include "tm_datastore/datastore.hpp"
#include "tm_datastore/temp_directory.hpp"
#include "tm_datastore/write_access.hpp"
#include "tm_platform/dir_entries.hpp"
#include "tm_platform/env_var.hpp"
#include "tm_platform/fatal.hpp"
#include "tm_platform/file_lock.hpp"
#include "tm_platform/log.hpp"
#include "tm_platform/memory.hpp"
#include "tm_platform/signals.hpp"
#include "tm_platform/utf8.hpp"
#include "tm_env/config.hpp"
#include "tm_env/device_id.hpp"
#include "tm_env/dirs.hpp"
#include "tm_server/endpoints/assets.hpp"
#include "tm_server/endpoints/server.hpp"
#include "tm_env/logging.hpp"
#include "tm_server/opts.hpp"
#include "tm_server/probe.hpp"
#include "tm_env/profile.hpp"

namespace tm_server {
namespace {

constexpr std::string_view kTarget = "tm_server";
// Blocks from this size on (large request bodies) go back to the system
// when freed. Smaller ones, and up to twice this much free at each heap's
// top, stay for the next request to reuse without faulting its pages in
// afresh: with 1 MB here a quarter of a cold summary query's time (blocks
// of up to 4 MB) went to that. The release once heavy requests go quiet
// (memory_release.hpp) hands back free blocks inside the heaps; a heap's
// free top goes back only past the bound, so the bound is what an idle
// worker may keep.
constexpr std::size_t kMappedAllocationBytes = 8 << 20;
// How long start-up waits for a database whose write lock another program
// holds before it gives up; TM_DB_BUSY_WAIT_MS sets another bound.
constexpr std::chrono::milliseconds kBusyWait = std::chrono::seconds(30);

std::chrono::milliseconds busy_wait() {
  if (auto v = tm_platform::env_var("TM_DB_BUSY_WAIT_MS")) {
    try {
      unsigned long n = std::stoul(*v);
      if (n <= 3'600'000) return std::chrono::milliseconds(n);
    } catch (...) {
    }
  }
  return kBusyWait;
}

void report_in_use(const std::string& db) {
  TM_ERROR(kTarget, "Another tm-server is already using the database {}; stop it first, or use another profile "
           "or --dbpath", tm_models::debug_quoted(db));
}

std::string debug_text(std::string_view s) { return tm_models::debug_quoted(s); }

std::string debug_optional(const std::optional<std::string>& s) {
  return s ? "Some(" + debug_text(*s) + ")" : "None";
}

// A value the command line gave that cannot be used: the server must not
// start with it.
[[noreturn]] void usage_error(const std::string& message) {
  std::fprintf(stderr, "error: %s\n", message.c_str());
  std::exit(2);
}

}  // namespace

int run_server(int argc, const char* const* argv) {
  (void)tm_platform::map_large_allocations(kMappedAllocationBytes);
  tm_platform::ignore_sigpipe();
  Opts opts = parse_opts(argc, argv);

  // The profile: --profile, else TM_PROFILE, else --testing.
  std::string profile;
  bool warn_both = false;
  if (opts.profile) {
    profile = *opts.profile;
    warn_both = opts.testing && profile != "testing";
  } else if (auto env = tm_platform::env_var("TM_PROFILE"); env && !env->empty() && tm_platform::is_valid_utf8(*env)) {
    profile = *env;
  } else {
    profile = opts.testing ? "testing" : "default";
  }
  if (auto bad = tm_env::validate_profile_name(profile)) tm_platform::fatal("Invalid profile name: " + *bad);
  tm_env::set_profile(profile);

  if (auto r = tm_env::setup_logger("tm-server-next", profile, opts.verbose); !r)
    tm_platform::fatal("Failed to setup logging: " + debug_text(r.error()));
  if (warn_both) TM_WARN(kTarget, "--testing and --profile {} both given; --profile wins, using '{}'", profile, profile);
  if (profile != "default") TM_INFO(kTarget, "Running server with profile '{}'", profile);

  tm_env::TMConfig config = tm_env::create_config(profile, opts.config);
  if (opts.host) config.address = *opts.host;
  if (opts.port) {
    auto port = parse_port(*opts.port);
    if (!port) usage_error("invalid value '" + *opts.port + "' for '--port': expected a port number from 0 to 65535");
    config.port = *port;
  }
  if (opts.custom_static) {
    auto extra = parse_custom_static(*opts.custom_static);
    if (!extra) usage_error("invalid value '" + *opts.custom_static + "' for '--custom-static': expected name=/path entries separated by ','");
    for (auto& [name, path] : *extra) config.custom_static.insert_or_assign(name, path);
    for (auto it = config.custom_static.begin(); it != config.custom_static.end();) {
      if (!tm_platform::file_kind(it->second, true)) {
        TM_ERROR(kTarget, "custom_static path for {} does not exist ({})", it->first, it->second);
        it = config.custom_static.erase(it);
      } else {
        ++it;
      }
    }
  }

  // A listen address that is no IP literal stops here, like the other
  // configuration faults, before any port is probed or database opened.
  if (auto settings = config.server_config(); !settings) {
    // Say where the address came from: the command line or the file.
    if (opts.host) {
      tm_env::stop_on_config_error(fmt::format("address {} given with --host is not an IP address literal",
                                               tm_models::debug_quoted(*opts.host)));
    }
    tm_env::stop_on_config_error(
        fmt::format("{} (in {})", settings.error(), tm_env::config_file_path(profile, opts.config).string()));
  }

  auto probe = probe_port(config.address, config.port);
  if (probe.kind == PortProbe::Kind::RunningServer) {
    TM_ERROR(kTarget, "{}", probe.message);
    return 1;
  }
  if (probe.kind == PortProbe::Kind::OtherProgram) {
    TM_ERROR(kTarget, "Port {} is already in use by another program. To identify it, run: {}", config.port,
             "ss -ltnp 'sport = :" + std::to_string(config.port) + "'");
    return 1;
  }

  // One server per database: a second one would wait for SQLite's write
  // lock for ever, and its history check would take the live file for a
  // broken one. Taken before anything opens the database; held until exit.
  std::optional<tm_platform::FileLock> db_lock;
  std::optional<std::string> lock_for = opts.dbpath;
  if (!lock_for)
    if (auto p = tm_env::db_file_path(profile)) lock_for = p->string();
  if (lock_for) {
    const std::string lock_path = *lock_for + ".lock";
    auto lock = tm_platform::FileLock::open(lock_path);
    auto taken = lock ? lock->try_lock() : std::expected<bool, std::error_code>(std::unexpected(lock.error()));
    if (taken && !*taken) {
      report_in_use(*lock_for);
      return 1;
    }
    if (taken)
      db_lock.emplace(std::move(*lock));
    else
      TM_WARN(kTarget, "Could not lock {}: {}", debug_text(lock_path), taken.error().message());
  }

  std::string db_path;
  if (opts.dbpath) {
    db_path = *opts.dbpath;
  } else {
    auto p = tm_env::merge_histories_into_db_path(profile);
    if (!p) tm_platform::fatal("Failed to get db path: " + debug_text(p.error()));
    db_path = p->string();
  }
  TM_INFO(kTarget, "Using DB at path {}", debug_text(db_path));

  // Temporary files go beside the database, whose disk must have the room
  // for its writes anyway, not to TMPDIR, which may be small.
  std::error_code no_cwd;
  std::filesystem::path db_folder = std::filesystem::absolute(std::filesystem::path(db_path), no_cwd).parent_path();
  if (no_cwd || db_folder.empty()) db_folder = std::filesystem::path(db_path).parent_path();
  if (db_folder.empty()) db_folder = ".";
  if (!tm_datastore::set_temp_directory(db_folder.string()))
    TM_WARN(kTarget, "Could not set the folder of temporary files to {}", debug_text(db_folder.string()));

  // The lock above is keyed on the path's text, which a symbolic or hard
  // link, ".." or a relative path name differently. This one is on the file
  // itself (a flock, which SQLite's own POSIX locks do not touch), so every
  // name of one database meets it. Held until exit: it is released after
  // the datastores have closed.
  std::optional<tm_platform::FileLock> file_lock;
  {
    auto lock = tm_platform::FileLock::open(db_path);
    auto taken = lock ? lock->try_lock() : std::expected<bool, std::error_code>(std::unexpected(lock.error()));
    if (taken && !*taken) {
      report_in_use(db_path);
      return 1;
    }
    if (taken)
      file_lock.emplace(std::move(*lock));
    else
      TM_WARN(kTarget, "Could not lock {}: {}", debug_text(db_path), taken.error().message());
  }
  // Another program's write transaction would keep the writer waiting
  // without end, and the server would never listen.
  if (auto busy = tm_datastore::wait_for_write_access(db_path, busy_wait())) {
    TM_ERROR(kTarget, "The database {} stayed locked by another program for {} ms ({}); stop it and start "
             "tm-server again", debug_text(db_path), busy_wait().count(), busy->text());
    return 1;
  }

  TM_INFO(kTarget, "Using tm-webui assets at path {}", debug_optional(opts.webpath));

  tm_datastore::LegacyImportOptions legacy;
  legacy.legacy_dbpath = opts.legacy_dbpath;
  if (!opts.dbpath && profile == "default") {
    bool pending = tm_env::legacy_recovery_pending();
    legacy.import = !opts.no_legacy_import;
    legacy.force = pending || opts.import_legacy;
    if (pending && !opts.no_legacy_import)
      TM_INFO(kTarget,
              "Database was migrated from the v0.14.0 location; running the older tm-server import that v0.14.0 "
              "skipped (if an older database exists)");
  } else {
    legacy.import = opts.import_legacy && !opts.no_legacy_import;
    legacy.force = opts.import_legacy;
  }
  if (opts.dbpath && !opts.import_legacy)
    TM_INFO(kTarget, "Since custom dbpath is set, --no-legacy-import is implied (pass --import-legacy to run it anyway)");

  std::string device_id = opts.device_id ? *opts.device_id : tm_env::get_device_id();

  if (auto pw = tm_platform::env_var("TM_DB_PASSWORD"); pw && tm_platform::is_valid_utf8(*pw))
    tm_platform::fatal(
        "TM_DB_PASSWORD is set but this build does not support an encrypted database. Refusing to start with an "
        "unencrypted database when the user requested encryption. Unset TM_DB_PASSWORD to use an unencrypted "
        "database.");

  // With the file's lock held no other tm-server writes it, so the writer
  // and its readers may bound window reads by what the writer saw stored.
  legacy.sole_writer = file_lock.has_value();
  auto writer = tm_datastore::Datastore::open(db_path, legacy);
  if (auto b = writer.get_buckets(); !b) TM_WARN(kTarget, "Datastore initialization failed: {}", b.error().diagnostic());
  // A bucket deletion that a stop or a crash cut short: its events go now,
  // in chunks between the requests.
  writer.purge_retired_buckets_later();
  auto reader = writer.open_readers(tm_datastore::reader_pool_size());
  if (!reader) TM_WARN(kTarget, "Could not open a read-only datastore for queries, using the writer: {}",
                       reader.error().diagnostic());

  if (!endpoints::index_exists(opts.webpath))
    TM_WARN(kTarget,
            "No tm-webui index.html found (checked --webpath {} and the embedded bundle); the API works, but / will "
            "show a 'web UI missing' page. Rebuild with TM_WEBUI_DIR set or pass --webpath.",
            debug_optional(opts.webpath));

  auto state = std::make_shared<endpoints::ServerState>(writer, opts.webpath, device_id);
  if (reader) {
    state->reader = *reader;
    state->cache->set_reader_present();
  }
  state->staging_folder = db_folder;
  state->query_timeout_secs = config.query_timeout_secs;
  state->cache_enabled = config.query_cache;

  auto server = endpoints::build_http_server(state, config);
  if (!server) tm_platform::fatal(server.error());
  state.reset();
  // The server stops itself on SIGINT and SIGTERM.
  auto launched = (*server)->launch();
  server->reset();
  // Both workers end through a close of their own: one that finds its
  // channel dropped reports that as an error.
  writer.close();
  if (reader) reader->close();
  if (!launched) {
    std::fprintf(stderr, "Error: %s\n", debug_text(launched.error()).c_str());
    return 1;
  }
  return 0;
}

}  // namespace tm_server
