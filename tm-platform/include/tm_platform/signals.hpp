// The console interrupt: SIGINT and SIGTERM (or the caller's list) reach one
// handler, and SIGPIPE is
// ignored so that writing to a closed socket or pipe fails with EPIPE instead
// of ending the process.
#pragma once

#include <csignal>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace tm_platform {

// Ignores SIGPIPE process-wide. Idempotent; thread-safe.
void ignore_sigpipe();

// While alive, SIGINT and SIGTERM are taken by one handler; each signal calls
// `on_stop(signo)` on a watcher thread of its own (never in signal context).
// Only one instance may exist at a time (a second one calls fatal()). The
// destructor restores the default dispositions and joins the watcher; it must
// not run on the watcher thread. Also ignores SIGPIPE.
class StopSignals {
 public:
  explicit StopSignals(std::function<void(int)> on_stop, std::vector<int> signals = {SIGINT, SIGTERM});
  // The same for `signals`, but a refusal is an error text instead of
  // fatal(): another instance exists, or the pipe or the watcher thread
  // cannot be made.
  static std::expected<std::unique_ptr<StopSignals>, std::string> install(std::function<void(int)> on_stop,
                                                                           std::vector<int> signals);
  ~StopSignals();
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

 private:
  struct NoFatal {};
  StopSignals(NoFatal, std::function<void(int)> on_stop, std::vector<int> signals, std::string& error);
  void watch();
  std::function<void(int)> on_stop_;
  std::vector<int> signals_;
  int pipe_[2] = {-1, -1};
  std::thread watcher_;
};

}  // namespace tm_platform
