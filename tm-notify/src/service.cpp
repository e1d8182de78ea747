#include "tm_notify/service.hpp"

#include <array>
#include <csignal>
#include <thread>
#include <unistd.h>

#include "tm_notify/checkin.hpp"
#include "tm_notify/commands.hpp"
#include "tm_notify/display.hpp"
#include "tm_notify/intake.hpp"
#include "tm_notify/lease.hpp"
#include "tm_notify/liveness.hpp"
#include "tm_notify/periodic.hpp"
#include "tm_notify/state.hpp"
#include "tm_notify/summaries.hpp"
#include "tm_notify/telemetry.hpp"
#include "tm_notify/threshold.hpp"
#include "tm_platform/fd_io.hpp"
#include "tm_platform/log.hpp"
#include "tm_platform/os_error.hpp"
#include "tm_platform/signals.hpp"

namespace tm_notify {
namespace {

constexpr std::string_view kTarget = "tm_notify";
constexpr std::uint16_t kSuggestedIntakePort = 5667;

using StopSender = Sender<StopSignal>;
using StopReceiver = Receiver<StopSignal>;

std::pair<StopSender, StopReceiver> stop_channel() { return make_channel<StopSignal>(1); }

// One offer that never blocks: a full channel or an ended thread drops it.
void offer_stop(const StopSender& s) { (void)s.try_send(StopSignal{}); }

// The stop signals stay installed until the process ends, so a second
// signal while the service winds down is taken as well.
tm_platform::StopSignals*& installed_signals() {
  static tm_platform::StopSignals* s = nullptr;
  return s;
}

std::expected<void, Error> batched_checkins(CategoryQueries& q) {
  auto moment = yesterday_moment(q.now(), q.zone());
  if (!moment) return std::unexpected(moment.error());
  auto yesterday = q.category_durations(*moment, CategoryLevel::TopLevel);
  if (!yesterday) return std::unexpected(yesterday.error());
  auto today = q.category_durations(std::nullopt, CategoryLevel::TopLevel);
  if (!today) return std::unexpected(today.error());
  std::string out;
  std::uint64_t lines = 0;
  for (auto [title, times] : {std::pair{"Time yesterday", &*yesterday}, std::pair{"Time today", &*today}}) {
    auto items = checkin_items(*times);
    if (items.empty()) continue;
    out += output_only_line(title, summary_body(items), std::nullopt, tm_models::Instant::now());
    out.push_back('\n');
    ++lines;
  }
  if (!out.empty()) {
    if (auto ec = tm_platform::write_all_fd(STDOUT_FILENO, out)) {
      return std::unexpected(Error{tm_platform::os_error_text(ec), {}});
    }
  }
  telemetry::count_notification(NotificationKind::Checkin, telemetry::Column::Forwarded, lines);
  return {};
}

}  // namespace

std::expected<tm_models::Instant, Error> yesterday_moment(tm_models::Instant now, const tm_platform::TimeZone& zone) {
  const LocalDateTime local = to_local(now, zone);
  auto day_before = previous_day(local.date);
  if (!day_before) return std::unexpected(Error{"Timestamp is out of range", {}});
  return from_local(*day_before, local.hour, local.minute, local.second, zone);
}

void send_initial_checkins(CategoryQueries& q) {
  TM_INFO(kTarget, "Sending initial checkins (batched)");
  if (output_only()) {
    if (auto r = batched_checkins(q); !r) {
      TM_WARN(kTarget, "Failed to send initial checkins: {} (continuing anyway)", r.error().message);
    }
    return;
  }
  auto moment = yesterday_moment(q.now(), q.zone());
  auto yesterday = moment ? send_checkin(q, "Time yesterday", *moment)
                          : std::expected<void, Error>(std::unexpected(moment.error()));
  if (!yesterday) {
    TM_WARN(kTarget, "Failed to send yesterday checkin: {} (continuing anyway)", yesterday.error().message);
  }
  if (auto today = send_checkin(q, "Time today", std::nullopt); !today) {
    TM_WARN(kTarget, "Failed to send initial checkin: {} (continuing anyway)", today.error().message);
  }
}

void startup_score_thread(bool productivity_score) {
  std::this_thread::sleep_for(std::chrono::seconds(5));
  if (!productivity_score) return;
  if (auto r = send_productivity_score(); !r) {
    TM_WARN(kTarget, "Failed to send yesterday's productivity score: {}", r.error().message);
  }
}

std::expected<void, Error> notification_service(const std::string& host, const NotificationConfig& config) {
  if (!config.enabled) return {};
  auto tm_client = client();
  if (!tm_client) return std::unexpected(tm_client.error());
  TM_INFO(kTarget, "Starting notification service...");

  auto lease = CapabilityLease::fresh(host, tm_models::Instant::now());
  if (auto w = write_lease(lease); !w) {
    TM_WARN(kTarget, "Failed to write capability lease: {} (continuing anyway)", w.error().message);
  }
  install_lease(std::move(lease));

  auto [queue_tx, queue_rx] = make_channel<QueuedNotification>();
  if (auto r = init_notification_queue(std::move(queue_tx)); !r) return std::unexpected(r.error());

  auto [worker_tx, worker_rx] = stop_channel();
  std::thread(notification_worker, std::move(queue_rx), std::move(worker_rx)).detach();

  auto [threshold_tx, threshold_rx] = stop_channel();
  auto [hourly_tx, hourly_rx] = stop_channel();
  auto [new_day_tx, new_day_rx] = stop_channel();
  auto [monitor_tx, monitor_rx] = stop_channel();
  auto [intake_tx, intake_rx] = stop_channel();
  auto [liveness_tx, liveness_rx] = stop_channel();

  (void)telemetry::snapshot();  // the session starts now
  std::thread(telemetry::liveness_thread, std::move(liveness_rx), telemetry::liveness_bucket_id(host),
              std::cref(**tm_client), output_only(), std::chrono::milliseconds(std::chrono::seconds(5)))
      .detach();

  // The waiter's own copies, in the order a stop reaches the threads.
  std::array<StopSender, 7> senders{threshold_tx, hourly_tx, new_day_tx, monitor_tx,
                                    intake_tx,    worker_tx, liveness_tx};
  auto on_signal = [senders](int) {
    TM_INFO(kTarget, "Received interrupt signal (Ctrl+C/SIGTERM), initiating graceful shutdown...");
    for (const auto& s : senders) offer_stop(s);
  };
  auto signals = tm_platform::StopSignals::install(on_signal, {SIGINT, SIGTERM, SIGHUP, SIGQUIT});
  if (!signals) {
    TM_WARN(kTarget, "Failed to setup signal handler: {}. Continuing without graceful shutdown support.",
            signals.error());
    threshold_loop(std::move(threshold_rx), config);
    return {};
  }
  installed_signals() = signals->release();
  TM_DEBUG(kTarget, "Signal handler installed successfully!");

  if (notifications_enabled()) {
    send_initial_checkins(category_queries());
    std::thread(startup_score_thread, config.productivity_score).detach();
  }
  if (config.hourly_checkins) {
    std::thread([rx = std::move(hourly_rx), host]() mutable { hourly_checkin_thread(std::move(rx), host); })
        .detach();
  } else {
    TM_INFO(kTarget, "Hourly checkins disabled in configuration");
  }
  if (config.new_day_greetings) {
    std::thread([rx = std::move(new_day_rx), host, score = config.productivity_score]() mutable {
      new_day_thread(std::move(rx), host, score);
    }).detach();
  } else {
    TM_INFO(kTarget, "New day greetings disabled in configuration");
  }
  if (config.server_monitoring) {
    std::thread([rx = std::move(monitor_rx)]() mutable { server_monitor_thread(std::move(rx)); }).detach();
  } else {
    TM_INFO(kTarget, "Server monitoring disabled in configuration");
  }
  if (config.http_port != 0) {
    std::thread(http_intake, std::move(intake_rx), config.http_port).detach();
  } else {
    TM_INFO(kTarget, "HTTP notification server disabled (set http_port = {} in config to enable)",
            kSuggestedIntakePort);
  }

  threshold_loop(std::move(threshold_rx), config);

  offer_stop(liveness_tx);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  if (auto r = retire_lease(); !r) {
    TM_WARN(kTarget, "Failed to remove capability lease on shutdown: {}", r.error().message);
  }
  TM_INFO(kTarget, "Shutdown complete");
  return {};
}

}  // namespace tm_notify
