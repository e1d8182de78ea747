// The notification service (`start`): the lease, the queue and its worker,
// the liveness heartbeats, the stop signals (SIGINT, SIGTERM, SIGHUP,
// SIGQUIT), the start-up check-ins, the optional periodic jobs and the
// threshold alerts on the calling thread until a stop. The service owns
// every thread it starts and joins them, in a fixed order, before it
// removes its lease. Log lines carry the target "tm_notify".
#pragma once

#include <array>
#include <expected>
#include <functional>
#include <optional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tm_models/time.hpp"
#include "tm_notify/config.hpp"
#include "tm_notify/display.hpp"
#include "tm_notify/error.hpp"
#include "tm_notify/liveness.hpp"
#include "tm_notify/queries.hpp"
#include "tm_notify/stop_relay.hpp"
#include "tm_notify/stop_wait.hpp"

namespace tm_notify {

class Notifier;

// How the service passes time; tests give short spans or a wait of their
// own. The periodic jobs and the threshold loop wait through `wait` too.
struct ServiceTimes {
  StopWait wait = &wait_on_stop;
  tm_models::Span score_delay = tm_models::Span::seconds(5);  // start-up to yesterday's score
  tm_models::Span liveness_interval = telemetry::kLivenessInterval;
  Pacing pacing;  // the queue worker's
};

class NotificationService {
 public:
  // `stops`: where the run's stop signals already go (run_notifier takes them
  // before it waits for the server); nullptr: the service takes them itself.
  NotificationService(Notifier& notifier, std::string hostname, NotificationConfig config, ServiceTimes times = {},
                      std::shared_ptr<StopRelay> stops = nullptr);
  // Stops and joins whatever still runs. Must not run on one of its threads.
  ~NotificationService();
  NotificationService(const NotificationService&) = delete;
  NotificationService& operator=(const NotificationService&) = delete;

  // Runs the service on the calling thread until a stop, once. Returns at
  // once, successfully, when the configuration is disabled. Errors: the
  // notifier has no client, its queue was set already.
  std::expected<void, Error> run();

  // What a stop signal does: logs the interrupt line and offers a stop to
  // every job (a job not started yet takes it when it starts). Thread-safe;
  // a second call only repeats the line.
  void request_stop();

 private:
  // The jobs in the order a stop reaches them and they are joined.
  enum Job : std::size_t { Threshold, Hourly, NewDay, Monitor, Score, Intake, Worker, Liveness, kJobs };

  void start(Job job, std::string_view name, std::move_only_function<void(Receiver<StopSignal>)> body);
  void stop_and_join();

  Notifier& notifier_;
  std::string host_;
  NotificationConfig config_;
  ServiceTimes times_;
  std::vector<Sender<StopSignal>> stops_;                   // by Job
  std::vector<std::optional<Receiver<StopSignal>>> stop_rx_;  // by Job, until the job starts
  std::array<std::thread, kJobs> threads_;
  std::shared_ptr<StopRelay> stops_in_;  // the stop signals' way in
};

// "Time yesterday" then "Time today": through the queue, or with
// --output-only as one write of at most two lines (counted as forwarded
// check-ins). Failures are logged; start-up goes on.
void send_initial_checkins(Notifier& notifier);

}  // namespace tm_notify
