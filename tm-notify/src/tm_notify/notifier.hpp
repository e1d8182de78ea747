// One notifier's state, shared by the command that runs and every thread of
// the service: the server link and the queries over it, the switches, the
// toast sink, the queue while the service runs, the lease record and the
// delivery counters. Made by run_notifier (tests make their own) and passed
// by reference; it outlives every thread that uses it.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "tm_notify/channel.hpp"
#include "tm_notify/display.hpp"
#include "tm_notify/lease.hpp"
#include "tm_notify/notification.hpp"
#include "tm_notify/queries.hpp"
#include "tm_notify/server_link.hpp"
#include "tm_notify/telemetry.hpp"
#include "tm_platform/time_zone.hpp"

namespace tm_notify {

struct NotifierOptions {
  bool output_only = false;  // JSON lines on standard output instead of toasts
  bool enabled = true;       // while off, nothing is sent or shown
  std::shared_ptr<ToastSink> sink;  // nullptr: the desktop's
  CategoryQueries::Clock clock = &tm_models::Instant::now;
  tm_platform::TimeZone zone = tm_platform::TimeZone::local();
};

class Notifier {
 public:
  // Takes the client (nullopt: none, every server call then fails softly)
  // and the host name its watchers report under.
  Notifier(std::optional<tm_client::blocking::TmClient> client, std::optional<std::string> hostname,
           NotifierOptions options = {});
  Notifier(const Notifier&) = delete;
  Notifier& operator=(const Notifier&) = delete;

  // The parts, each thread-safe on its own and alive as long as the notifier.
  ServerLink& server() { return server_; }
  CategoryQueries& queries() { return queries_; }
  LeaseRecord& lease() { return lease_; }
  telemetry::Record& telemetry() { return telemetry_; }

  // The switches of NotifierOptions; reads and sets are thread-safe.
  bool output_only() const { return output_only_.load(); }
  void set_output_only(bool on) { output_only_.store(on); }
  bool enabled() const { return enabled_.load(); }
  void set_enabled(bool on) { enabled_.store(on); }

  // The sink toasts go to. Thread-safe.
  std::shared_ptr<ToastSink> toast_sink() const;
  // Replaces the sink; nullptr restores the desktop's. Thread-safe.
  void set_toast_sink(std::shared_ptr<ToastSink> sink);

  // Sets the queue once (the service does it before any producer starts);
  // "notification channel already initialized" after that. Thread-safe.
  std::expected<void, Error> init_queue(Sender<QueuedNotification> queue);
  // The queue's sending end, when the service made one. Thread-safe.
  std::optional<Sender<QueuedNotification>> queue() const;

  // Held while a line goes to standard output, so lines never interleave.
  std::mutex& stdout_mutex() { return stdout_mu_; }

 private:
  ServerLink server_;
  CategoryQueries queries_;
  LeaseRecord lease_;
  telemetry::Record telemetry_;
  std::atomic<bool> output_only_;
  std::atomic<bool> enabled_;
  mutable std::mutex mu_;
  std::shared_ptr<ToastSink> sink_;
  std::optional<Sender<QueuedNotification>> queue_;
  std::mutex stdout_mu_;
};

}  // namespace tm_notify
