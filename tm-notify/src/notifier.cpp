/*
 * Holds what the notification jobs share: the server link, the queries built on it, the toast sink
 * and the sending end of the queue. mu_ guards the sink and the queue, and their getters return
 * copies, so callers use them without holding the lock. The queue can be set once; a second
 * init_queue is an error.
 */
#include "tm_notify/notifier.hpp"

#include "tm_client/blocking.hpp"

namespace tm_notify {

// queries_ is built from server_, so server_ must be declared before it in the class. A null sink
// selects desktop toasts, here and in set_toast_sink.
Notifier::Notifier(std::optional<tm_client::blocking::TmClient> client, std::optional<std::string> hostname,
                   NotifierOptions options)
    : server_(std::move(client), std::move(hostname), options.clock),
      queries_(server_, options.clock, std::move(options.zone)),
      telemetry_(options.clock()),
      output_only_(options.output_only),
      enabled_(options.enabled),
      sink_(options.sink ? std::move(options.sink) : desktop_toasts()) {}

std::shared_ptr<ToastSink> Notifier::toast_sink() const {
  std::lock_guard lock(mu_);
  return sink_;
}

void Notifier::set_toast_sink(std::shared_ptr<ToastSink> sink) {
  std::lock_guard lock(mu_);
  sink_ = sink ? std::move(sink) : desktop_toasts();
}

std::expected<void, Error> Notifier::init_queue(Sender<QueuedNotification> queue) {
  std::lock_guard lock(mu_);
  if (queue_) return std::unexpected(Error{"notification channel already initialized", {}});
  queue_.emplace(std::move(queue));
  return {};
}

std::optional<Sender<QueuedNotification>> Notifier::queue() const {
  std::lock_guard lock(mu_);
  return queue_;
}

}  // namespace tm_notify
