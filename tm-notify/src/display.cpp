#include "tm_notify/display.hpp"

#include <mutex>
#include <thread>

#include <unistd.h>

#include <fmt/format.h>

#include "tm_models/json.hpp"
#include "tm_models/timestamp.hpp"
#include "tm_notify/lease.hpp"
#include "tm_notify/state.hpp"
#include "tm_notify/telemetry.hpp"
#include "tm_platform/desktop_toast.hpp"
#include "tm_platform/fd_io.hpp"
#include "tm_platform/log.hpp"
#include "tm_platform/os_error.hpp"

namespace tm_notify {
namespace {

constexpr std::string_view kTarget = "tm_notify";

class DesktopToasts : public ToastSink {
 public:
  std::expected<void, std::string> show(std::string_view app, std::string_view summary, std::string_view body,
                                        int display_ms) override {
    return tm_platform::show_desktop_toast(app, summary, body, display_ms);
  }
};

struct Sinks {
  std::mutex mu;
  std::shared_ptr<ToastSink> sink = std::make_shared<DesktopToasts>();
};
Sinks& sinks() {
  static auto* s = new Sinks;
  return *s;
}
std::shared_ptr<ToastSink> toast_sink() {
  std::lock_guard lock(sinks().mu);
  return sinks().sink;
}

struct QueueSlot {
  std::mutex mu;
  std::optional<Sender<QueuedNotification>> sender;
};
QueueSlot& queue_slot() {
  // Never destroyed: the sending end lives as long as the process.
  static auto* s = new QueueSlot;
  return *s;
}

std::mutex& stdout_mu() {
  static auto* mu = new std::mutex;
  return *mu;
}

std::expected<void, Error> write_line(std::string_view title, std::string_view message,
                                      const std::optional<std::string>& sender) {
  std::string line = output_only_line(title, message, sender, tm_models::Instant::now());
  line.push_back('\n');
  std::lock_guard lock(stdout_mu());
  if (auto ec = tm_platform::write_all_fd(STDOUT_FILENO, line)) {
    return std::unexpected(Error{tm_platform::os_error_text(ec), {}});
  }
  return {};
}

void record_receipt(std::string_view title, const std::optional<std::string>& sender) {
  auto written = update_lease([&](CapabilityLease& l) {
    l.delivery_receipt.last_successful = tm_models::Instant::now();
    l.delivery_receipt.last_payload = DeliveryPayload{sender, std::string(title)};
  });
  if (written && !*written) TM_WARN(kTarget, "Failed to record delivery receipt: {}", written->error().message);
}

}  // namespace

void set_toast_sink(std::shared_ptr<ToastSink> sink) {
  std::lock_guard lock(sinks().mu);
  sinks().sink = sink ? std::move(sink) : std::make_shared<DesktopToasts>();
}

std::expected<void, Error> init_notification_queue(Sender<QueuedNotification> queue) {
  std::lock_guard lock(queue_slot().mu);
  if (queue_slot().sender) return std::unexpected(Error{"notification channel already initialized", {}});
  queue_slot().sender.emplace(std::move(queue));
  return {};
}

std::optional<Sender<QueuedNotification>> notification_queue() {
  std::lock_guard lock(queue_slot().mu);
  return queue_slot().sender;
}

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

std::expected<void, Error> show_notification(NotificationKind kind, std::string_view title, std::string_view message,
                                             const std::optional<std::string>& sender) {
  if (!notifications_enabled()) return {};
  if (output_only()) {
    if (auto r = write_line(title, message, sender); !r) return r;
    telemetry::count_notification(kind, telemetry::Column::Forwarded, 1);
    return {};
  }
  std::string shown_title;
  if (sender) {
    TM_INFO(kTarget, "Showing (sender: {}): \"{}\\n{}\"", escape_controls(*sender), escape_controls(title),
            escape_controls(message));
    shown_title = fmt::format("{} ({})", title, *sender);
  } else {
    TM_INFO(kTarget, "Showing: \"{}\\n{}\"", escape_controls(title), escape_controls(message));
    shown_title = std::string(title);
  }
  if (auto r = toast_sink()->show(kAppName, shown_title, message, kToastDisplayMs); !r) {
    return std::unexpected(Error{r.error(), {}});
  }
  record_receipt(title, sender);
  telemetry::count_notification(kind, telemetry::Column::Shown, 1);
  return {};
}

std::expected<void, Error> send_notification(NotificationKind kind, std::string_view title, std::string_view message) {
  if (!notifications_enabled()) return {};
  auto queue = notification_queue();
  if (!queue) return show_notification(kind, title, message, std::nullopt);
  auto sent = queue->try_send(QueuedNotification{{std::string(title), std::string(message), std::nullopt}, kind});
  if (sent) return {};
  TM_ERROR(kTarget, "Failed to send notification to queue: {}", send_error_text(sent.error()));
  return show_notification(kind, title, message, std::nullopt);
}

void notification_worker(Receiver<QueuedNotification> queue, Receiver<StopSignal> stop) {
  using Clock = std::chrono::steady_clock;
  TM_INFO(kTarget, "Starting notification worker thread");
  Clock::time_point last_shown = Clock::now() - kDisplayPacing;
  while (true) {
    if (wait_either(queue, stop) == 1) {
      TM_INFO(kTarget, "Shutdown signal received, stopping notification worker thread");
      break;
    }
    auto item = queue.try_recv();
    if (!item) {
      if (item.error() == RecvError::Disconnected) break;  // no producer can be left
      continue;
    }
    Clock::time_point next = last_shown + kDisplayPacing;
    Clock::time_point now = Clock::now();
    if (now < next) {
      std::this_thread::sleep_until(next);
      last_shown = next;
    } else {
      last_shown = now;
    }
    const auto& r = item->request;
    if (auto shown = show_notification(item->kind, r.title, r.message, r.sender); !shown) {
      TM_ERROR(kTarget, "Error displaying notification: {}", shown.error().message);
    }
  }
  TM_INFO(kTarget, "Notification worker thread stopped");
}

}  // namespace tm_notify
