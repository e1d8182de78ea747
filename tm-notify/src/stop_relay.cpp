/*
 * Passes a stop from a process signal or a direct call on to the job channels. The mutex guards
 * the stopped flag and the job senders together, so a stop is not lost whichever of signal() and
 * hand_to() comes first.
 */
#include "tm_notify/stop_relay.hpp"

#include <csignal>

#include "tm_platform/log.hpp"
#include "tm_platform/signals.hpp"

namespace tm_notify {
namespace {

constexpr std::string_view kTarget = "tm_notify";

std::pair<Sender<StopSignal>, Receiver<StopSignal>> startup_channel() { return make_channel<StopSignal>(1); }

}  // namespace

StopRelay::StopRelay() : StopRelay(startup_channel()) {}

StopRelay::StopRelay(std::pair<Sender<StopSignal>, Receiver<StopSignal>> startup)
    : startup_tx_(std::move(startup.first)), startup_rx_(std::move(startup.second)) {}

// The handler calls signal() on this object, so it is released before the members it uses.
StopRelay::~StopRelay() { signals_.reset(); }

void StopRelay::install_signals() {
  // Only the first call tries to install; a refusal stays in refused_ for the caller to read.
  if (std::exchange(tried_, true)) return;
  auto installed = tm_platform::StopSignals::install([this](int) { signal(); }, {SIGINT, SIGTERM, SIGHUP, SIGQUIT});
  if (!installed) {
    refused_ = installed.error();
    return;
  }
  signals_ = std::move(*installed);
}

void StopRelay::signal() {
  TM_INFO(kTarget, "Received interrupt signal (Ctrl+C/SIGTERM), initiating graceful shutdown...");
  std::lock_guard lock(mu_);
  stopped_ = true;
  (void)startup_tx_.try_send(StopSignal{});
  for (const auto& s : jobs_) (void)s.try_send(StopSignal{});
}

void StopRelay::hand_to(std::vector<Sender<StopSignal>> jobs) {
  std::lock_guard lock(mu_);
  jobs_ = std::move(jobs);
  if (!stopped_) return;
  for (const auto& s : jobs_) (void)s.try_send(StopSignal{});
}

}  // namespace tm_notify
