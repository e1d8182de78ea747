#include "daemon.hpp"

#include <csignal>
#include <optional>
#include <utility>

#include "sync_db_path.hpp"
#include "sync_dir.hpp"
#include "sync_pass.hpp"
#include "tm_platform/channel.hpp"
#include "tm_platform/log.hpp"
#include "tm_platform/signals.hpp"

namespace tm_sync {
namespace {

constexpr std::string_view kTarget = "tm_sync";

// One message per signal; the loop takes one per wait.
struct StopMessage {};

// Lives to the end of the process: a signal after the daemon returned (in
// the exit pause) is still taken instead of ending the process. The channel
// is declared first so the signal watcher stops before it goes.
struct DaemonSignals {
  std::pair<tm_platform::Sender<StopMessage>, tm_platform::Receiver<StopMessage>> channel =
      tm_platform::make_channel<StopMessage>();
  std::optional<tm_platform::StopSignals> signals;
};

tm_platform::Receiver<StopMessage>& install_stop_signals() {
  static DaemonSignals state;
  if (!state.signals) {
    state.signals.emplace([](int) { (void)state.channel.first.try_send(StopMessage{}); },
                          std::vector<int>{SIGINT, SIGTERM, SIGHUP, SIGQUIT});
  }
  return state.channel.second;
}

}  // namespace

std::expected<void, ToolError> run_daemon(const tm_client::blocking::TmClient& client, const DaemonArgs& args) {
  tm_platform::Receiver<StopMessage>& stop = install_stop_signals();
  auto sync_dir = get_sync_dir();
  if (!sync_dir) return std::unexpected(ToolError::message(sync_dir.error()));
  if (args.sync_db) {
    if (auto ok = check_sync_db(*args.sync_db, *sync_dir); !ok) return std::unexpected(ok.error());
  }
  SyncSpec pass_spec{*sync_dir, args.sync_db, args.start_date, args.buckets};
  for (;;) {
    auto report = sync_run(client, pass_spec, args.mode);
    if (!report) {
      TM_ERROR(kTarget, "Error during sync cycle: {}", report.error());
      return std::unexpected(ToolError::message(report.error()));
    }
    TM_INFO(kTarget, "{}", summarize_report(*report));
    persist_last_report(*report);
    TM_INFO(kTarget, "Sync pass done, sleeping for 5 minutes");
    if (stop.recv_timeout(args.interval)) {
      TM_INFO(kTarget, "Termination signal received, shutting down.");
      return {};
    }
  }
}

}  // namespace tm_sync
