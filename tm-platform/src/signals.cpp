/*
 * Carries stop signals out of handler context: on_signal writes the signal number as one byte to a
 * pipe, and a watcher thread reads it and runs the callback, where ordinary code is allowed. The
 * handler finds the pipe through the process-wide g_write_fd, so one StopSignals can be active at
 * a time. Both constructors claim that slot, start the watcher and then install the handlers; the
 * destructor undoes this in reverse.
 */
#include "tm_platform/signals.hpp"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <system_error>
#include <fcntl.h>
#include <unistd.h>

#include "tm_platform/fatal.hpp"

namespace tm_platform {
namespace {

std::atomic<int> g_write_fd{-1};

extern "C" void on_signal(int signo) {
  // write may change errno, which the interrupted code may be about to read.
  int saved = errno;
  int fd = g_write_fd.load();
  if (fd >= 0) {
    unsigned char b = static_cast<unsigned char>(signo);
    [[maybe_unused]] auto n = ::write(fd, &b, 1);
  }
  errno = saved;
}

void set_disposition(int signo, void (*handler)(int)) {
  struct sigaction sa {};
  sa.sa_handler = handler;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  ::sigaction(signo, &sa, nullptr);
}

}  // namespace

void ignore_sigpipe() { set_disposition(SIGPIPE, SIG_IGN); }

StopSignals::StopSignals(std::function<void(int)> on_stop, std::vector<int> signals)
    : on_stop_(std::move(on_stop)), signals_(std::move(signals)) {
  if (::pipe2(pipe_, O_CLOEXEC) != 0) fatal("Failed to create the signal pipe");
  int expected = -1;
  // The slot holds -1 while free; the exchange fails if another instance has put its descriptor
  // there.
  if (!g_write_fd.compare_exchange_strong(expected, pipe_[1])) fatal("Stop signals are already taken");
  ignore_sigpipe();
  watcher_ = std::thread([this] { watch(); });
  for (int signo : signals_) set_disposition(signo, on_signal);
}

StopSignals::StopSignals(NoFatal, std::function<void(int)> on_stop, std::vector<int> signals, std::string& error)
    : on_stop_(std::move(on_stop)) {
  if (::pipe2(pipe_, O_CLOEXEC) != 0) {
    error = std::string("Failed to create the signal pipe: ") + std::strerror(errno);
    return;
  }
  int expected = -1;
  if (!g_write_fd.compare_exchange_strong(expected, pipe_[1])) {
    error = "a stop signal handler is already installed";
    return;
  }
  try {
    watcher_ = std::thread([this] { watch(); });
  } catch (const std::system_error& e) {
    g_write_fd.store(-1);
    error = std::string("Failed to start the signal watcher: ") + e.what();
    return;
  }
  // Filled this late so that after an early return the destructor finds an empty list and leaves
  // the process's signal handling alone.
  signals_ = std::move(signals);
  ignore_sigpipe();
  for (int signo : signals_) set_disposition(signo, on_signal);
}

std::expected<std::unique_ptr<StopSignals>, std::string> StopSignals::install(std::function<void(int)> on_stop,
                                                                               std::vector<int> signals) {
  std::string error;
  std::unique_ptr<StopSignals> s(new StopSignals(NoFatal{}, std::move(on_stop), std::move(signals), error));
  if (!error.empty()) return std::unexpected(error);
  return s;
}

StopSignals::~StopSignals() {
  for (int signo : signals_) set_disposition(signo, SIG_DFL);
  if (pipe_[1] >= 0) {
    unsigned char zero = 0;  // wakes the watcher for good
    [[maybe_unused]] auto n = ::write(pipe_[1], &zero, 1);
  }
  if (watcher_.joinable()) watcher_.join();
  int mine = pipe_[1];
  // Clears the slot just when it holds this object's descriptor: an instance that lost the claim
  // must not evict the owner.
  g_write_fd.compare_exchange_strong(mine, -1);
  if (pipe_[0] >= 0) ::close(pipe_[0]);
  if (pipe_[1] >= 0) ::close(pipe_[1]);
}

void StopSignals::watch() {
  set_os_thread_name("tm-signals");  // OS only: its panic lines keep "<unnamed>"
  for (;;) {
    unsigned char b = 0;
    ssize_t n = ::read(pipe_[0], &b, 1);
    if (n < 0 && errno == EINTR) continue;
    // No signal has number 0, so that byte can mean stop; signals queued before it are still
    // delivered.
    if (n <= 0 || b == 0) return;
    if (on_stop_) on_stop_(b);
  }
}

}  // namespace tm_platform
