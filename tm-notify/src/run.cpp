#include "tm_notify/run.hpp"

#include <fmt/format.h>

#include "tm_client/blocking.hpp"
#include "tm_client/single_instance.hpp"
#include "tm_env/local_server_config.hpp"
#include "tm_notify/commands.hpp"
#include "tm_notify/config_file.hpp"
#include "tm_notify/config_read.hpp"
#include "tm_notify/checkin.hpp"
#include "tm_notify/notifier.hpp"
#include "tm_notify/stop_relay.hpp"
#include "tm_platform/host_name.hpp"
#include "tm_platform/lock_holder.hpp"
#include "tm_platform/log.hpp"
#include "tm_platform/time_zone.hpp"
#include "tm_models/json.hpp"
#include "tm_platform/utf8.hpp"

namespace tm_notify {
namespace {

constexpr std::string_view kTarget = "tm_notify";

bool is_start(const CliCommand& c) { return std::holds_alternative<StartCommand>(c); }

// The client's text, then what it means when no server answered.
std::string server_error(const tm_client::HttpError& e, std::uint16_t port) {
  std::string text = e.to_string();
  if (e.is_connect()) {
    text += fmt::format(" (no Timora server answers on 127.0.0.1 port {}: start tm-server, or give its port with --port)",
                        port);
  } else if (e.is_timeout()) {
    text += fmt::format(" (the Timora server on 127.0.0.1 port {} did not answer in time)", port);
  }
  return text;
}

// The service waits for a server that is still starting, until a stop (then
// false); a check-in asks once.
std::expected<bool, Error> wait_for_server(const tm_client::blocking::TmClient& c, StopRelay* stops,
                                           const StopWait& pause, std::uint16_t port) {
  if (!stops) {
    auto info = c.get_info();
    if (!info) return std::unexpected(Error{server_error(info.error(), port), {}});
    return true;
  }
  std::chrono::seconds wait(1);
  for (int attempt = 1;; ++attempt) {
    auto info = c.get_info();
    if (info) return true;
    if (attempt == kStartupAttempts) {
      return std::unexpected(
          Error{"Timora server unavailable after 5 startup attempts", {server_error(info.error(), port)}});
    }
    TM_WARN(kTarget, "Timora server not ready (attempt {}/{}): {}; retrying in {}s", attempt, kStartupAttempts,
            server_error(info.error(), port), wait.count());
    if (pause(stops->startup(), tm_models::Span::seconds(wait.count())) != WaitOutcome::Timeout) return false;
    wait *= 2;
  }
}

// The key the local server demands, from its own configuration file of the
// same profile (as tm-sync takes it). A file that cannot be read is named
// and the run goes on without a key: the server then says whether it needs one.
struct ServerKey {
  std::optional<std::string> key;
  std::string file;  // where it was looked for, for the messages
};

ServerKey local_server_key(bool testing) {
  const std::string_view profile = testing ? "testing" : "default";
  ServerKey out;
  auto path = tm_env::server_config_path(profile);
  out.file = path ? path->string() : "the Timora server's configuration file";
  auto read = tm_env::read_local_server_config(profile, testing ? kTestingPort : kDefaultPort, std::nullopt);
  if (!read) {
    TM_WARN(kTarget, "Could not read the API key from {}: {}; going on without one", out.file, read.error().text);
    return out;
  }
  out.key = std::move(read->api_key);
  if (out.key) TM_INFO(kTarget, "Using API key from server config for authentication");
  return out;
}

// The client's text; for a lock held by another instance, which file and
// what holds it (when the kernel says), and what to do.
std::string client_error(const tm_client::Error& e, std::string_view name, std::uint16_t port) {
  const auto* lock = e.lock();
  auto dir = tm_client::lock_dir();
  if (!lock || lock->kind() != tm_client::SingleInstanceError::Kind::AlreadyRunning || !dir) return e.to_string();
  const std::filesystem::path file = *dir / tm_client::lock_name(name, "127.0.0.1", port);
  return fmt::format("{}: {} holds the lock file {}; stop it (the service ends on Ctrl-C or SIGTERM) or wait for "
                     "it to finish, or give the port of another server with --port",
                     e.to_string(), tm_platform::lock_holder(file).value_or("another process"), file.string());
}

bool unauthorized(const tm_client::HttpError& e) { return e.status() == 401; }

// What to do about a 401: the server wants a key other than the one sent.
std::string unauthorized_advice(const ServerKey& key, std::uint16_t port) {
  if (!key.key) {
    return fmt::format("the Timora server on 127.0.0.1 port {} asks for an API key and {} holds none: set [auth] "
                       "api_key there to the server's key, or give the port of the server that uses that file with "
                       "--port",
                       port, key.file);
  }
  return fmt::format("the Timora server on 127.0.0.1 port {} refused the API key of {}: restart the server so that "
                     "it reads that file, or give the port of the server that uses it with --port",
                     port, key.file);
}

// The server's record replaces the file's as a whole when it has a readable one.
void apply_server_config(const tm_client::blocking::TmClient& c, NotificationConfig& config, const ServerKey& key,
                         std::uint16_t port) {
  auto value = c.get_setting("tm-notify");
  if (!value && unauthorized(value.error())) {
    TM_WARN(kTarget, "Reading the tm-notify setting failed with {}: {}", value.error().to_string(),
            unauthorized_advice(key, port));
    return;
  }
  if (!value) {
    TM_DEBUG(kTarget, "No tm-notify config on server (using local TOML): {}", value.error().to_string());
    return;
  }
  if (value->is_null()) {
    TM_DEBUG(kTarget, "No tm-notify config on server (using local TOML)");
    return;
  }
  auto server = config_from_setting(*value);
  if (!server) {
    TM_WARN(kTarget, "Server tm-notify config is malformed, falling back to local config: {}", server.error());
    return;
  }
  TM_INFO(kTarget, "Loaded configuration from Timora settings API (overrides local TOML)");
  config = std::move(*server);
}

}  // namespace


CliCommand effective_command(const Cli& cli) { return cli.command.value_or(StartCommand{}); }

bool testing_profile(const Cli& cli) {
  CliCommand cmd = effective_command(cli);
  bool own_testing = std::visit(
      [](const auto& c) {
        if constexpr (requires { c.testing; }) return c.testing;
        return false;
      },
      cmd);
  return cli.testing || own_testing;
}

std::uint16_t server_port(const Cli& cli) {
  if (cli.port) return *cli.port;
  return testing_profile(cli) ? kTestingPort : kDefaultPort;
}

std::expected<void, Error> run_notifier(const Cli& cli, const StopWait& pause, std::shared_ptr<StopRelay>* keep_stops) {
  // The day boundaries take the zone the log's timestamps take.
  auto zone = tm_platform::TimeZone::local_checked();
  if (zone.unknown) {
    TM_WARN(kTarget, "Unknown time zone {} in TZ, using UTC", tm_models::debug_quoted(*zone.unknown));
  }
  CliCommand command = effective_command(cli);
  std::uint16_t port = server_port(cli);
  // The service is stopped as at any time from here on, the wait for the
  // server included; the check-ins end at a signal as any command does.
  std::shared_ptr<StopRelay> stops;
  if (is_start(command)) {
    stops = std::make_shared<StopRelay>();
    stops->install_signals();
    if (keep_stops) *keep_stops = stops;
  }

  auto config = load_config(cli.config);
  if (!config) return std::unexpected(config.error());

  const ServerKey key = local_server_key(testing_profile(cli));
  const std::string_view client_name = is_start(command) ? "tm-notify" : "tm-notify-checkin";
  auto made = tm_client::blocking::TmClient::create_loopback_with_key(port, client_name, key.key);
  if (!made) return std::unexpected(Error{"Failed to create client: " + client_error(made.error(), client_name, port), {}});

  auto ready = wait_for_server(*made, stops.get(), pause, port);
  if (!ready) return std::unexpected(ready.error());
  if (!*ready) {
    TM_INFO(kTarget, "Shutdown complete");
    return {};
  }
  apply_server_config(*made, *config, key, port);

  if (!config->enabled) {
    TM_INFO(kTarget, "Notifications disabled; set enabled = true in tm-notify settings to opt in");
    return {};  // the client, and with it its lock, goes here
  }

  auto name = tm_platform::host_name();
  std::string host = name ? tm_platform::utf8_lossy(*name) : "unknown";
  NotifierOptions options;
  options.output_only = cli.output_only;
  options.zone = std::move(zone.zone);
  Notifier notifier(std::move(*made), host, std::move(options));

  if (std::holds_alternative<StartCommand>(command)) return notification_service(notifier, host, *config, stops);
  if (std::holds_alternative<CheckinCommand>(command)) return send_checkin(notifier, "Time today", std::nullopt);
  return detailed_checkin(notifier);
}

}  // namespace tm_notify
