/*
 * Runs the notification service from start to shutdown. run() installs the lease, sets up the
 * queue, starts one thread per enabled job and then keeps the calling thread in the threshold loop
 * until a stop arrives. Each job has its own stop channel, made in the constructor; the relay gets
 * copies of the senders, so a signal or request_stop() reaches the loop and the threads alike. The
 * receivers are moved out as jobs start, so an enabled service object serves a single run().
 */
#include "tm_notify/service.hpp"

#include <mutex>
#include <unistd.h>

#include "tm_notify/checkin.hpp"
#include "tm_notify/commands.hpp"
#include "tm_notify/intake.hpp"
#include "tm_notify/lease.hpp"
#include "tm_notify/notifier.hpp"
#include "tm_notify/periodic.hpp"
#include "tm_notify/summaries.hpp"
#include "tm_notify/threshold.hpp"
#include "tm_platform/fatal.hpp"
#include "tm_platform/fd_io.hpp"
#include "tm_platform/log.hpp"
#include "tm_platform/os_error.hpp"

namespace tm_notify {
namespace {

constexpr std::string_view kTarget = "tm_notify";
constexpr std::uint16_t kSuggestedIntakePort = 5667;

// Both queries must succeed before anything is written, so a failure leaves no half-finished pair
// on stdout. The lines are joined and go out in one write under the stdout mutex, which keeps
// other holders of that mutex from writing between them.
std::expected<void, Error> batched_checkins(Notifier& n) {
  CategoryQueries& q = n.queries();
  auto moment = previous_day_moment(q.now(), q.zone());
  if (!moment) return std::unexpected(moment.error());
  auto yesterday = q.category_durations(*moment, CategoryLevel::TopLevel);
  if (!yesterday) return std::unexpected(yesterday.error());
  auto today = q.category_durations(std::nullopt, CategoryLevel::TopLevel);
  if (!today) return std::unexpected(today.error());
  std::string out;
  std::uint64_t lines = 0;
  for (auto [title, times] : {std::pair{"Time yesterday", &*yesterday}, std::pair{"Time today", &*today}}) {
    auto items = checkin_items(*times);
    // A day without items gives no line and is not counted, so `lines` ends as 0, 1 or 2.
    if (items.empty()) continue;
    out += output_only_line(title, summary_body(items), std::nullopt, tm_models::Instant::now());
    out.push_back('\n');
    ++lines;
  }
  if (!out.empty()) {
    std::lock_guard lock(n.stdout_mutex());
    if (auto ec = tm_platform::write_all_fd(STDOUT_FILENO, out)) {
      return std::unexpected(Error{tm_platform::os_error_text(ec), {}});
    }
  }
  // Reached only after a successful write, so a failed one adds nothing to the count.
  n.telemetry().count(NotificationKind::Checkin, telemetry::Column::Forwarded, lines);
  return {};
}

}  // namespace

void send_initial_checkins(Notifier& n) {
  TM_INFO(kTarget, "Sending initial checkins (batched)");
  if (n.output_only()) {
    if (auto r = batched_checkins(n); !r) {
      TM_WARN(kTarget, "Failed to send initial checkins: {} (continuing anyway)", r.error().message);
    }
    return;
  }
  CategoryQueries& q = n.queries();
  auto moment = previous_day_moment(q.now(), q.zone());
  // A failure to find yesterday's moment is carried as if the send had failed. It is logged below,
  // and today's check-in still goes out.
  auto yesterday = moment ? send_checkin(n, "Time yesterday", *moment)
                          : std::expected<void, Error>(std::unexpected(moment.error()));
  if (!yesterday) {
    TM_WARN(kTarget, "Failed to send yesterday checkin: {} (continuing anyway)", yesterday.error().message);
  }
  if (auto today = send_checkin(n, "Time today", std::nullopt); !today) {
    TM_WARN(kTarget, "Failed to send initial checkin: {} (continuing anyway)", today.error().message);
  }
}

NotificationService::NotificationService(Notifier& notifier, std::string hostname, NotificationConfig config,
                                         ServiceTimes times, std::shared_ptr<StopRelay> stops)
    : notifier_(notifier),
      host_(std::move(hostname)),
      config_(std::move(config)),
      times_(std::move(times)),
      stops_in_(stops ? std::move(stops) : std::make_shared<StopRelay>()) {
  // Index j ties stops_[j] to stop_rx_[j] and must match the Job value. One place per channel is
  // enough: a stop already waiting says all that a second one would.
  for (std::size_t j = 0; j < kJobs; ++j) {
    auto [tx, rx] = make_channel<StopSignal>(1);
    stops_.push_back(std::move(tx));
    stop_rx_.emplace_back(std::move(rx));
  }
}

// Covers exits from run() that skip its own join, since destroying a std::thread that is still
// joinable ends the process.
NotificationService::~NotificationService() {
  stop_and_join();
  stops_in_.reset();  // the handler goes with it unless the run keeps it
}

// Goes through the relay and not straight to stops_, so a request made before run() hands over the
// senders is remembered and delivered then.
void NotificationService::request_stop() { stops_in_->signal(); }

// Starts a job at most once: the receiver is moved out of its slot, which must still be filled at
// the call. The thread owns the name, the body and the receiver, so nothing here has to outlive it
// except what the body itself captures by reference.
void NotificationService::start(Job job, std::string_view name, std::move_only_function<void(Receiver<StopSignal>)> body) {
  threads_[job] = std::thread([name = std::string(name), body = std::move(body), rx = std::move(*stop_rx_[job])]() mutable {
    tm_platform::set_thread_name(name);
    body(std::move(rx));
  });
  stop_rx_[job].reset();
}

// Signals every job before the first join, so they wind down side by side instead of one after
// another. A failed send is ignored, as a full channel already holds a stop. A second call finds
// nothing joinable, which lets both run() and the destructor call it.
void NotificationService::stop_and_join() {
  for (const auto& s : stops_) (void)s.try_send(StopSignal{});
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
}

std::expected<void, Error> NotificationService::run() {
  // A disabled service counts as success, and this is checked before a client is demanded.
  if (!config_.enabled) return {};
  Notifier& n = notifier_;
  auto tm_client = n.server().client();
  if (!tm_client) return std::unexpected(tm_client.error());
  TM_INFO(kTarget, "Starting notification service...");

  // Written through the record, which so knows the lease as its own.
  n.lease().install(CapabilityLease::fresh(host_, n.queries().now()));
  // The update changes nothing and is made for its write. The result has two layers: an empty
  // outer one has no failure to report, and only an inner error is logged.
  if (auto w = n.lease().update([](CapabilityLease&) {}); w && !*w) {
    TM_WARN(kTarget, "Failed to write capability lease: {} (continuing anyway)", w->error().message);
  }

  auto [queue_tx, queue_rx] = make_channel<QueuedNotification>();
  // The queue has to be in place before the worker, the check-ins or the intake start, as these
  // work through the notifier. A failure here returns before any thread exists.
  if (auto r = n.init_queue(std::move(queue_tx)); !r) return std::unexpected(r.error());

  start(Worker, "tm-notify-queue", [&n, rx = std::move(queue_rx), pacing = times_.pacing](Receiver<StopSignal> stop) mutable {
    notification_worker(n, std::move(rx), std::move(stop), pacing);
  });
  // The client pointer, bucket id and times are copied into the thread, but `n` is a reference, so
  // the notifier must live until the join.
  start(Liveness, "tm-notify-live",
        [&n, client = *tm_client, bucket = telemetry::liveness_bucket_id(host_), times = times_](Receiver<StopSignal> stop) {
          telemetry::liveness_thread(std::move(stop), bucket, *client, n.output_only(), n.telemetry(),
                                     times.liveness_interval, times.wait, [&n] { return n.queries().now(); });
        });

  ThresholdEnv thresholds = ThresholdEnv::real(n);
  thresholds.wait = times_.wait;
  // The threshold job runs on this thread and not through start(), so its receiver is taken out by
  // hand and the slot emptied in the same way.
  Receiver<StopSignal> threshold_stop = std::move(*stop_rx_[Threshold]);
  stop_rx_[Threshold].reset();

  // The relay holds copies of the senders, not the service: it may stay
  // installed after the service is gone (the run keeps it to the end).
  stops_in_->install_signals();
  // A signal that arrives between the install and this line is kept by the relay and passed on
  // here.
  stops_in_->hand_to(stops_);
  // Without signal handling only the worker, liveness and threshold jobs run; none of the jobs
  // below are started. request_stop() still ends the loop, since the senders were handed over
  // above.
  if (const auto& refused = stops_in_->refused()) {
    TM_WARN(kTarget, "Failed to setup signal handler: {}. Continuing without graceful shutdown support.", *refused);
    threshold_loop(std::move(threshold_stop), config_, thresholds);
    stop_and_join();
    return {};
  }
  TM_DEBUG(kTarget, "Signal handler installed successfully!");

  PeriodicEnv periodic = PeriodicEnv::real(n);
  periodic.wait = times_.wait;
  // The check-ins run on this thread, so the periodic jobs and the intake start only after both
  // have been tried.
  if (n.enabled()) {
    send_initial_checkins(n);
    if (config_.productivity_score) {
      start(Score, "tm-notify-score", [&n, times = times_](Receiver<StopSignal> stop) {
        // Stoppable: a shutdown within the first seconds does not wait for it.
        if (times.wait(stop, times.score_delay) != WaitOutcome::Timeout) return;
        if (auto r = send_productivity_score(n); !r) {
          TM_WARN(kTarget, "Failed to send yesterday's productivity score: {}", r.error().message);
        }
      });
    }
  }
  if (config_.hourly_checkins) {
    start(Hourly, "tm-notify-hourly", [host = host_, periodic](Receiver<StopSignal> stop) {
      hourly_checkin_thread(std::move(stop), host, periodic);
    });
  } else {
    TM_INFO(kTarget, "Hourly checkins disabled in configuration");
  }
  if (config_.new_day_greetings) {
    start(NewDay, "tm-notify-day", [host = host_, score = config_.productivity_score, periodic](Receiver<StopSignal> stop) {
      new_day_thread(std::move(stop), host, score, periodic);
    });
  } else {
    TM_INFO(kTarget, "New day greetings disabled in configuration");
  }
  if (config_.server_monitoring) {
    start(Monitor, "tm-notify-monitor",
          [periodic](Receiver<StopSignal> stop) { server_monitor_thread(std::move(stop), periodic); });
  } else {
    TM_INFO(kTarget, "Server monitoring disabled in configuration");
  }
  if (config_.http_port != 0) {
    start(Intake, "tm-notify-intake",
          [&n, port = config_.http_port](Receiver<StopSignal> stop) { http_intake(n, std::move(stop), port); });
  } else {
    TM_INFO(kTarget, "HTTP notification server disabled (set http_port = {} in config to enable)",
            kSuggestedIntakePort);
  }

  // Blocks for the life of the service; its return is what begins the shutdown.
  threshold_loop(std::move(threshold_stop), config_, thresholds);

  stop_and_join();
  // Retired only after the threshold loop, which refreshes the heartbeat, has returned and the
  // other threads are joined, so none of them can write the lease again.
  if (auto r = n.lease().retire(); !r) {
    TM_WARN(kTarget, "Failed to remove capability lease on shutdown: {}", r.error().message);
  }
  TM_INFO(kTarget, "Shutdown complete");
  return {};
}

// Blocks until the service stops. The empty braces select the default ServiceTimes.
std::expected<void, Error> notification_service(Notifier& notifier, const std::string& hostname,
                                                const NotificationConfig& config,
                                                std::shared_ptr<StopRelay> stops) {
  NotificationService service(notifier, hostname, config, {}, std::move(stops));
  return service.run();
}

}  // namespace tm_notify
