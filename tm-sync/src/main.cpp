// The tm-sync program: settles the profile, logging, the sync folder and the
// server to talk to, builds the one client, runs the subcommand and turns
// its outcome into the exit status. Everything runs on the main thread.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>
#include <variant>

#include <fmt/format.h>

#include "daemon.hpp"
#include "dedupe.hpp"
#include "legacy_clean.hpp"
#include "local_server.hpp"
#include "already_running.hpp"
#include "opts.hpp"
#include "status.hpp"
#include "sync_config.hpp"
#include "sync_db_path.hpp"
#include "sync_dir.hpp"
#include "sync_pass.hpp"
#include "sync_command.hpp"
#include "tm_client/blocking.hpp"
#include "text_forms.hpp"
#include "tm_platform/dir_entries.hpp"
#include "tm_platform/env_var.hpp"
#include "tm_platform/log.hpp"
#include "tm_platform/os_error.hpp"
#include "tm_platform/signals.hpp"
#include "tm_platform/utf8.hpp"
#include "tm_env/command_line.hpp"
#include "tm_env/logging.hpp"
#include "tm_env/profile.hpp"
#include "tool_error.hpp"

namespace tm_sync {
namespace {

constexpr std::string_view kTarget = "tm_sync";

using Outcome = std::expected<void, ToolError>;

ToolError message(std::string text) { return ToolError::message(std::move(text)); }

// Logging to the console alone, at the level setup_logger would choose.
void console_logger(const std::string& profile, bool verbose) {
  tm_env::install_panic_report();
  tm_platform::log::Config config;
  config.level = tm_env::log_level_for(verbose || profile == "testing", tm_platform::env_var("LOG_LEVEL"));
  config.filters = tm_env::framework_filters(config.level);
  config.sinks.push_back(std::make_shared<tm_platform::log::FdSink>(1, /*colour=*/true, /*owns_fd=*/false));
  tm_platform::log::install(std::move(config));
}

// The daemon's start: the mode from --mode, else from the tool's own file.
Outcome start_daemon(const tm_client::blocking::TmClient& client, const DaemonCommand& cmd) {
  TM_INFO(kTarget, "Starting daemon...");
  SyncMode mode = SyncMode::Push;
  if (cmd.mode) {
    mode = *cmd.mode;
    TM_INFO(kTarget, "tm-sync: explicit --mode {} overrides config", sync_mode_text(mode));
  } else {
    auto folder = sync_config_dir();
    if (!folder) return std::unexpected(folder.error());
    auto loaded = load_sync_config(*folder);
    if (!loaded) return std::unexpected(loaded.error());
    const auto& [config, file] = *loaded;
    mode = config.daemon.pull ? SyncMode::Both : SyncMode::Push;
    TM_INFO(kTarget, "tm-sync config: {} (pull={}) -> daemon mode: {}", file.string(), config.daemon.pull,
            sync_mode_text(mode));
  }
  return run_daemon(client, DaemonArgs{cmd.start_date, cmd.buckets, cmd.sync_db, mode});
}

void finish_report(SyncReport& report) {
  report.finished = tm_models::Instant::now();
  TM_INFO(kTarget, "{}", summarize_report(report));
  persist_last_report(report);
}

// Any of --start-date, --buckets, --mode or --sync-db: one pass over the
// whole sync folder.
Outcome sync_advanced(const tm_client::blocking::TmClient& client, const SyncCommand& cmd) {
  auto sync_dir = get_sync_dir();
  if (!sync_dir) return std::unexpected(message(sync_dir.error()));
  if (cmd.sync_db) {
    if (auto ok = check_sync_db(*cmd.sync_db, *sync_dir); !ok) return ok;
  }
  SyncSpec pass_spec{*sync_dir, cmd.sync_db, cmd.start_date, cmd.buckets};
  auto report = sync_run(client, pass_spec, cmd.mode.value_or(SyncMode::Both));
  if (!report) return std::unexpected(message(report.error()));
  TM_INFO(kTarget, "{}", summarize_report(*report));
  persist_last_report(*report);
  return {};
}

// The warning for a --host whose folder is not in the sync folder, naming
// the folder and the host folders there are; nullopt when it exists (or
// the sync folder is unknown, which the pull reports itself).
std::optional<std::string> missing_host_folder(const std::string& host) {
  auto dir = get_sync_dir();
  if (!dir) return std::nullopt;
  const std::filesystem::path folder = *dir / host;
  if (tm_platform::file_kind(folder, true)) return std::nullopt;
  std::vector<std::string> hosts;
  if (auto listed = tm_platform::list_dir(*dir)) {
    for (const auto& e : *listed)
      if (e.kind == tm_platform::FileKind::Directory && !e.name.starts_with('.')) hosts.push_back(plain_text(e.name));
  }
  std::sort(hosts.begin(), hosts.end());
  return fmt::format("No folder {} for host '{}' in the sync folder; skipping it (folders there: {})",
                     plain_path(folder), plain_text(host), hosts.empty() ? std::string("none") : bracket_list(hosts));
}

// Pull from the named hosts (or all), then push; the merged report is
// written also when a host's pull or the push failed.
Outcome sync_simple(const tm_client::blocking::TmClient& client, const SyncCommand& cmd) {
  SyncReport running = SyncReport::begin(SyncMode::Both, tm_models::Instant::now());
  if (cmd.host) {
    for (const auto& host : *cmd.host) {
      TM_INFO(kTarget, "Pulling from host: {}", host);
      // A host that never synced into this folder (or a typo) leaves the
      // others and the push to go on.
      if (auto missing = missing_host_folder(host)) {
        collect_warnings(running, {*missing});
        continue;
      }
      auto pulled = pull(host, client);
      if (!pulled) {
        running.record_pull_failure(host, pulled.error());
        finish_report(running);
        return std::unexpected(message(pulled.error()));
      }
      running.merge(std::move(*pulled));
    }
  } else {
    TM_INFO(kTarget, "Pulling from all hosts");
    auto pulled = pull_all(client);
    if (!pulled) return std::unexpected(message(pulled.error()));
    running.merge(std::move(*pulled));
  }
  TM_INFO(kTarget, "Pushing local data");
  auto pushed = push(client);
  if (!pushed) {
    running.record_push_failure(pushed.error());
    finish_report(running);
    return std::unexpected(message(pushed.error()));
  }
  running.merge(std::move(*pushed));
  finish_report(running);
  return {};
}

Outcome run_sync(const tm_client::blocking::TmClient& client, const SyncCommand& cmd) {
  bool advanced = cmd.start_date || cmd.buckets || cmd.mode || cmd.sync_db;
  return advanced ? sync_advanced(client, cmd) : sync_simple(client, cmd);
}

Outcome run_list_command(const tm_client::blocking::TmClient& client) {
  if (auto ok = run_list(client); !ok) return std::unexpected(message(ok.error()));
  return {};
}

// The doctor first; the clean-up runs only after a report that succeeded.
Outcome run_status_command(const tm_client::blocking::TmClient& client, const StatusCommand& cmd, const Opts& opts,
                           std::uint16_t port, const std::string& profile) {
  if (auto ok = run_status(client, opts.host, port, profile); !ok) return ok;
  if (cmd.clean_legacy) return clean_legacy(client, cmd.dry_run);
  return {};
}

Outcome dispatch(const tm_client::blocking::TmClient& client, const Command& command, const Opts& opts,
                 std::uint16_t port, const std::string& profile) {
  return std::visit(
      [&](const auto& cmd) -> Outcome {
        using T = std::decay_t<decltype(cmd)>;
        if constexpr (std::is_same_v<T, DaemonCommand>) return start_daemon(client, cmd);
        if constexpr (std::is_same_v<T, SyncCommand>) return run_sync(client, cmd);
        if constexpr (std::is_same_v<T, ListCommand>) return run_list_command(client);
        if constexpr (std::is_same_v<T, StatusCommand>) return run_status_command(client, cmd, opts, port, profile);
        if constexpr (std::is_same_v<T, DedupeCommand>) return run_dedupe(client, cmd.bucket, cmd.dry_run);
      },
      command);
}

// The start-up routine, in its fixed order; the exit status.
int run(const Opts& opts) {
  auto env_profile = tm_platform::env_var("TM_PROFILE");
  if (env_profile && !tm_platform::is_valid_utf8(*env_profile)) env_profile.reset();
  const std::string profile = resolve_profile(opts.profile, opts.testing, env_profile);
  if (auto bad = tm_env::validate_profile_name(profile)) {
    // Before logging: no log file is made for a name that is refused.
    std::fprintf(stderr, "Invalid profile name: %s\n", bad->c_str());
    return 101;
  }
  tm_env::set_profile(profile);

  auto fail = [](const ToolError& e) {
    std::fflush(stdout);
    std::fprintf(stderr, "Error: %s\n", e.debug.c_str());
    return 1;
  };
  // The doctor alone only reads: it writes no log file and takes no lock,
  // so it answers while a daemon runs. Its clean-up writes, as a pass does.
  const Command command = opts.command.value_or(Command{DaemonCommand{}});
  const auto* status = std::get_if<StatusCommand>(&command);
  const bool reads_only = status && !status->clean_legacy;
  if (reads_only) {
    console_logger(profile, opts.verbose);
  } else if (auto logged = tm_env::setup_logger("tm-sync", profile, opts.verbose); !logged) {
    return fail(message(logged.error()));
  }
  if (opts.testing && opts.profile && *opts.profile != "testing") {
    TM_WARN(kTarget, "--testing and --profile {} both given; --profile wins, using '{}'", profile, profile);
  }
  if (profile != "default") TM_INFO(kTarget, "Running tm-sync with profile '{}'", profile);

  if (opts.sync_dir) {
    if (!opts.sync_dir->is_absolute()) return fail(message("Sync dir must be absolute"));
    TM_INFO(kTarget, "Using sync dir: {}", opts.sync_dir->string());
    if (auto ec = tm_platform::set_env_var("TM_SYNC_DIR", opts.sync_dir->string())) {
      return fail(ToolError::passed_up(tm_platform::os_error_text(ec)));
    }
  }

  const bool testing = profile == "testing";
  std::uint16_t port = testing ? 5666 : 5600;
  std::optional<std::string> api_key;
  if (is_local_host(opts.host)) {
    auto local = read_server_config(testing, opts.config);
    if (!local) return fail(local.error());
    port = local->port;
    api_key = local->api_key;
    if (api_key) TM_INFO(kTarget, "Using API key from server config for authentication");
  }
  if (opts.port) port = *opts.port;

  Outcome outcome;
  {
    // The client (and the instance lock it holds) lives while the command runs.
    const std::string host = url_host(opts.host);
    auto client = reads_only ? tm_client::blocking::TmClient::create_unlocked(host, port, "tm-sync", std::move(api_key))
                             : tm_client::blocking::TmClient::create(host, port, "tm-sync", std::move(api_key));
    if (!client) {
      const auto* lock = client.error().lock();
      if (lock && lock->kind() == tm_client::SingleInstanceError::Kind::AlreadyRunning)
        return fail(message(already_running_text(host, port)));
      return fail(ToolError::passed_up(client.error().debug_string()));
    }
    outcome = dispatch(*client, command, opts, port, profile);
  }
  if (!outcome) return fail(outcome.error());
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  return 0;
}

}  // namespace
}  // namespace tm_sync

int main(int argc, char** argv) {
  tm_platform::ignore_sigpipe();
  std::vector<std::string> args(argv + 1, argv + argc);
  tm_sync::ParseOutcome parsed = tm_sync::parse_opts(args);
  if (parsed.exit_code) tm_env::exit_with({*parsed.exit_code, parsed.out, parsed.err});
  return tm_sync::run(parsed.opts);
}
