// Where every notification ends: the notifier's queue with its one paced
// worker while the service runs, or a display on the caller's thread
// without it. A display is a desktop toast (receipt in the lease, counted as
// shown) or, with --output-only, one JSON line on standard output (counted
// as forwarded). Nothing happens while notifications are disabled. Log lines
// carry the target "tm_notify".
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "tm_models/time.hpp"
#include "tm_notify/channel.hpp"
#include "tm_notify/error.hpp"
#include "tm_notify/notification.hpp"
#include "tm_notify/stop_wait.hpp"

namespace tm_notify {

inline constexpr std::string_view kAppName = "Timora";
inline constexpr int kToastDisplayMs = 5000;
// Two displays by the worker start at least this far apart.
inline constexpr std::chrono::seconds kDisplayPacing{1};

// Where toasts go: the desktop unless a test installs its own.
class ToastSink {
 public:
  virtual ~ToastSink() = default;
  // One toast; the error text of the facility on failure. Thread-safe.
  virtual std::expected<void, std::string> show(std::string_view app_name, std::string_view summary,
                                                std::string_view body, int display_ms) = 0;
};

// The desktop's toasts (the session bus's notification service).
std::shared_ptr<ToastSink> desktop_toasts();

class Notifier;

// Shows one notification now, on the calling thread. A toast's display
// title is "{title} ({sender})" with a sender (an empty one included).
// Errors: the toast facility's, or the write to standard output's.
std::expected<void, Error> show_notification(Notifier& notifier, NotificationKind kind, std::string_view title,
                                             std::string_view message, const std::optional<std::string>& sender);

// Queues the notification while the service runs, else shows it at once;
// shows it itself when the worker is gone ("Failed to send notification to
// queue: {}" logged). Thread-safe.
std::expected<void, Error> send_notification(Notifier& notifier, NotificationKind kind, std::string_view title,
                                             std::string_view message);

// How the worker keeps displays apart: its steady clock, its wait and the
// gap. Tests give a clock and a wait of their own.
struct Pacing {
  std::function<std::chrono::steady_clock::time_point()> now = &std::chrono::steady_clock::now;
  StopWait wait = &wait_on_stop;
  tm_models::Span gap = tm_models::Span::seconds(kDisplayPacing.count());
};

// The worker thread's body: takes elements one at a time, paced, until the
// stop channel delivers or disconnects (also while it waits out the gap); a
// failed display is logged ("Error displaying notification: {}") and dropped.
void notification_worker(Notifier& notifier, Receiver<QueuedNotification> queue, Receiver<StopSignal> stop,
                         const Pacing& pacing = {});

// The output-only line without its line feed: {"app":"Timora","message":…,
// ["sender":…,]"timestamp":…,"title":…} with the time in UTC, "+00:00". Pure.
std::string output_only_line(std::string_view title, std::string_view message,
                             const std::optional<std::string>& sender, tm_models::Instant now);

// `text` with control characters escaped (\n, \r, \t, \u{7f}, ...), for log
// lines that show text from outside. Pure.
std::string escape_controls(std::string_view text);

}  // namespace tm_notify
