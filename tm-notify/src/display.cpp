/*
 * Delivers notifications either as desktop toasts or as JSON lines on standard output. Producers
 * call send_notification, which puts an item on the Notifier's queue when there is one and
 * otherwise shows it on the calling thread. notification_worker is the consumer: it takes items
 * one at a time and keeps pacing.gap between them. Both paths meet in show_notification, which
 * picks the output and counts the delivery once it has succeeded.
 */
#include "tm_notify/display.hpp"

#include <mutex>

#include <unistd.h>

#include <fmt/format.h>

#include "tm_models/json.hpp"
#include "tm_models/timestamp.hpp"
#include "tm_notify/lease.hpp"
#include "tm_notify/notifier.hpp"
#include "tm_notify/telemetry.hpp"
#include "tm_platform/desktop_toast.hpp"
#include "tm_platform/fd_io.hpp"
#include "tm_platform/log.hpp"
#include "tm_platform/os_error.hpp"

namespace tm_notify {
namespace {

constexpr std::string_view kTarget = "tm_notify";

// Holds no state; it lets show_notification work against ToastSink alone, so the Notifier can
// carry a different sink.
class DesktopToasts : public ToastSink {
 public:
  std::expected<void, std::string> show(std::string_view app, std::string_view summary, std::string_view body,
                                        int display_ms) override {
    return tm_platform::show_desktop_toast(app, summary, body, display_ms);
  }
};

// The newline is part of the buffer and the whole line is written under stdout_mutex, so lines
// from the worker and from a direct call on another thread cannot mix.
std::expected<void, Error> write_line(Notifier& n, std::string_view title, std::string_view message,
                                      const std::optional<std::string>& sender) {
  std::string line = output_only_line(title, message, sender, tm_models::Instant::now());
  line.push_back('\n');
  std::lock_guard lock(n.stdout_mutex());
  if (auto ec = tm_platform::write_all_fd(STDOUT_FILENO, line)) {
    return std::unexpected(Error{tm_platform::os_error_text(ec), {}});
  }
  return {};
}

void record_receipt(Notifier& n, std::string_view title, const std::optional<std::string>& sender) {
  auto written = n.lease().update([&](CapabilityLease& l) {
    l.delivery_receipt.last_successful = tm_models::Instant::now();
    l.delivery_receipt.last_payload = DeliveryPayload{sender, std::string(title)};
  });
  // An empty optional means that no lease is installed or that it is already retired, which is no
  // failure. A write error is only logged, because the toast has been shown by then.
  if (written && !*written) TM_WARN(kTarget, "Failed to record delivery receipt: {}", written->error().message);
}

}  // namespace

std::shared_ptr<ToastSink> desktop_toasts() { return std::make_shared<DesktopToasts>(); }

std::string escape_controls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    switch (ch) {
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7F) out += fmt::format("\\u{{{:x}}}", c);
        else out.push_back(ch);
    }
  }
  return out;
}

// The sender member is left out, not written as null, when there is no sender. The result has no
// newline; write_line adds it.
std::string output_only_line(std::string_view title, std::string_view message,
                             const std::optional<std::string>& sender, tm_models::Instant now) {
  std::string out = "{\"app\":";
  tm_models::write_json_string(out, kAppName);
  out += ",\"message\":";
  tm_models::write_json_string(out, message);
  if (sender) {
    out += ",\"sender\":";
    tm_models::write_json_string(out, *sender);
  }
  out += ",\"timestamp\":\"";
  tm_models::append_timestamp_offset(out, now);
  out += "\",\"title\":";
  tm_models::write_json_string(out, title);
  out.push_back('}');
  return out;
}

// A disabled notifier reports success without showing or counting anything. In output-only mode
// the count goes to Forwarded and no delivery receipt is recorded.
std::expected<void, Error> show_notification(Notifier& n, NotificationKind kind, std::string_view title,
                                             std::string_view message, const std::optional<std::string>& sender) {
  if (!n.enabled()) return {};
  if (n.output_only()) {
    if (auto r = write_line(n, title, message, sender); !r) return r;
    n.telemetry().count(kind, telemetry::Column::Forwarded, 1);
    return {};
  }
  std::string shown_title;
  if (sender) {
    TM_INFO(kTarget, "Showing (sender: {}): \"{}\\n{}\"", escape_controls(*sender), escape_controls(title),
            escape_controls(message));
    // Title "Build" from sender "ci" is shown as "Build (ci)"; the receipt below still gets the
    // two apart.
    shown_title = fmt::format("{} ({})", title, *sender);
  } else {
    TM_INFO(kTarget, "Showing: \"{}\\n{}\"", escape_controls(title), escape_controls(message));
    shown_title = std::string(title);
  }
  // Must come before the receipt and the count: a failed toast returns here, so neither claims a
  // delivery that did not happen.
  if (auto r = n.toast_sink()->show(kAppName, shown_title, message, kToastDisplayMs); !r) {
    return std::unexpected(Error{r.error(), {}});
  }
  record_receipt(n, title, sender);
  n.telemetry().count(kind, telemetry::Column::Shown, 1);
  return {};
}

std::expected<void, Error> send_notification(Notifier& n, NotificationKind kind, std::string_view title,
                                             std::string_view message) {
  if (!n.enabled()) return {};
  auto queue = n.queue();
  if (!queue) return show_notification(n, kind, title, message, std::nullopt);
  // The item gets its own copies of the texts, as the caller's views may be gone when the worker
  // reads them. The views also stay usable for the direct display below if the send fails.
  auto sent = queue->try_send(QueuedNotification{{std::string(title), std::string(message), std::nullopt}, kind});
  if (sent) return {};
  TM_ERROR(kTarget, "Failed to send notification to queue: {}", send_error_text(sent.error()));
  return show_notification(n, kind, title, message, std::nullopt);
}

// Runs until a stop arrives or the queue is disconnected. A notification that fails to show is
// logged and not retried, and the loop goes on.
void notification_worker(Notifier& n, Receiver<QueuedNotification> queue, Receiver<StopSignal> stop,
                         const Pacing& pacing) {
  using Clock = std::chrono::steady_clock;
  TM_INFO(kTarget, "Starting notification worker thread");
  const auto gap = to_chrono(pacing.gap);
  // Set one gap back so that the first item is already due and goes out without a wait.
  Clock::time_point last_shown = pacing.now() - gap;
  auto stopping = [] { TM_INFO(kTarget, "Shutdown signal received, stopping notification worker thread"); };
  // At a stop, what was taken but not shown and what still waits is dropped:
  // said, so that a sender whose 200 meant "queued" can tell.
  auto drop_rest = [&queue](std::optional<NotificationKind> held) {
    // The held item has already left the queue, so the loop below cannot see it and it is counted
    // here.
    std::uint64_t dropped = held ? 1 : 0, external = held == NotificationKind::External ? 1 : 0;
    while (auto left = queue.try_recv()) {
      ++dropped;
      if (left->kind == NotificationKind::External) ++external;
    }
    if (dropped == 0) return;
    TM_WARN(kTarget, "Dropped {} queued notification{} at shutdown ({} from the local intake)", dropped,
            dropped == 1 ? "" : "s", external);
  };
  while (true) {
    // A result of 1 stands for the second receiver, stop; items still queued are then dropped, not
    // shown.
    if (wait_either(queue, stop) == 1) {
      stopping();
      drop_rest(std::nullopt);
      break;
    }
    auto item = queue.try_recv();
    if (!item) {
      if (item.error() == RecvError::Disconnected) break;  // no producer can be left
      continue;
    }
    Clock::time_point next = last_shown + gap;
    Clock::time_point now = pacing.now();
    if (now < next) {
      // The gap is waited out on the stop channel, so a stop is not held up.
      auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(next - now);
      if (pacing.wait(stop, tm_models::Span::from_nanos(left.count())) != WaitOutcome::Timeout) {
        stopping();
        drop_rest(item->kind);
        break;
      }
      // Takes the due time, not the time of waking, so that late wake-ups do not add up. With a
      // gap of 5 s, items queued together at 0 are due at 0, 5 and 10, even if the second wait
      // ends at 5.1.
      last_shown = next;
    } else {
      last_shown = now;
    }
    const auto& r = item->request;
    if (auto shown = show_notification(n, item->kind, r.title, r.message, r.sender); !shown) {
      TM_ERROR(kTarget, "Error displaying notification: {}", shown.error().message);
    }
  }
  TM_INFO(kTarget, "Notification worker thread stopped");
}

}  // namespace tm_notify
