// Where the stop signals (SIGINT, SIGTERM, SIGHUP, SIGQUIT) of `start` go:
// from the first moment of the run to the start-up wait for the server, and
// once the service runs to every one of its jobs. A stop that came before
// the service took over is kept, so the service stops as soon as it starts.
// Log lines carry the target "tm_notify".
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tm_notify/channel.hpp"
#include "tm_notify/stop_wait.hpp"

namespace tm_platform {
class StopSignals;
}

namespace tm_notify {

class StopRelay {
 public:
  StopRelay();
  // Lets the signal handler go (restoring the default dispositions). Must not
  // run on the handler's thread, which only holds the relay by reference.
  ~StopRelay();
  StopRelay(const StopRelay&) = delete;
  StopRelay& operator=(const StopRelay&) = delete;

  // Takes the stop signals for this relay from now on, once: a later call
  // does nothing. When the handler cannot be installed, its refusal is kept
  // in refused() and stops come only from signal(). Main thread.
  void install_signals();
  bool signals_tried() const { return tried_; }
  const std::optional<std::string>& refused() const { return refused_; }

  // A stop: logs "Received interrupt signal (Ctrl+C/SIGTERM), initiating
  // graceful shutdown...", then offers one stop to the start-up wait and to
  // every job handed over, never blocking. Thread-safe; a second stop only
  // repeats the line and the offers.
  void signal();
  // The jobs' stop channels; when a stop came already, each is offered one
  // at once. Thread-safe.
  void hand_to(std::vector<Sender<StopSignal>> jobs);
  // The start-up wait's channel. Only the thread that waits uses it.
  Receiver<StopSignal>& startup() { return startup_rx_; }

 private:
  explicit StopRelay(std::pair<Sender<StopSignal>, Receiver<StopSignal>> startup);

  std::mutex mu_;
  bool stopped_ = false;
  Sender<StopSignal> startup_tx_;
  Receiver<StopSignal> startup_rx_;
  std::vector<Sender<StopSignal>> jobs_;
  bool tried_ = false;
  std::optional<std::string> refused_;
  // Last: it goes first, and with it the thread that calls signal().
  std::unique_ptr<tm_platform::StopSignals> signals_;
};

}  // namespace tm_notify
