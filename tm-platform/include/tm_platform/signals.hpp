// The console interrupt: SIGINT and SIGTERM reach one handler, and SIGPIPE is
// ignored so that writing to a closed socket or pipe fails with EPIPE instead
// of ending the process.
#pragma once

#include <csignal>
#include <functional>
#include <thread>
#include <vector>

namespace tm_platform {

// Ignores SIGPIPE process-wide. Idempotent; thread-safe.
void ignore_sigpipe();

// While alive, `signals` (SIGINT and SIGTERM unless given) are taken by one
// handler; each signal calls `on_stop(signo)` on a watcher thread of its own
// (never in signal context).
// Only one instance may exist at a time (a second one calls fatal()). The
// destructor restores the default dispositions and joins the watcher; it must
// not run on the watcher thread. Also ignores SIGPIPE.
class StopSignals {
 public:
  explicit StopSignals(std::function<void(int)> on_stop, std::vector<int> signals = {SIGINT, SIGTERM});
  ~StopSignals();
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

 private:
  void watch();
  std::function<void(int)> on_stop_;
  std::vector<int> signals_;
  int pipe_[2] = {-1, -1};
  std::thread watcher_;
};

}  // namespace tm_platform
