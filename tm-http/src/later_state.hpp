// What a Reply and the side that waits for it share: the answer once it is
// given, and how to wake the waiting side when it comes after that side
// parked. Internal to the framework.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "tm_http/route.hpp"

namespace tm_http::detail {

struct LaterState : std::enable_shared_from_this<LaterState> {
  // The next route to try when the answer is a forward; the target of the
  // lines about this reply (shared: the reply may outlive the server).
  LaterState(std::size_t next, std::shared_ptr<const std::string> target)
      : next_route(next), log_target(std::move(target)) {}

  // Stores the answer (the first call only) and, when the waiting side has
  // parked, wakes it.
  void finish(std::optional<Outcome> outcome, std::move_only_function<Outcome()> make);
  // From the waiting side once the handler has returned: true when it is to
  // wait for `wake`, false when the answer is there already.
  bool park() {
    std::uint8_t running = kRunning;
    return phase.compare_exchange_strong(running, kParked, std::memory_order_acq_rel, std::memory_order_acquire);
  }
  // True once the answer is there (the waiting side may then take it
  // without parking).
  bool answered() const { return phase.load(std::memory_order_acquire) == kDone; }
  // The answer, on the waiting side after park() gave false or `wake` ran;
  // runs `make` there (a throw gives error 500).
  Outcome take();

  const std::size_t next_route;
  const std::shared_ptr<const std::string> log_target;
  // Set by the waiting side before park(); called at most once, on the
  // thread that completes the reply, with `anchor` and `waiter` as set.
  void (*wake)(const std::weak_ptr<void>& anchor, void* waiter, std::shared_ptr<LaterState> self) = nullptr;
  // Where the answer is handed in, held weakly: a small object of its own,
  // never an alias of the server's parts, so that the completing thread
  // never owns them.
  std::weak_ptr<void> anchor;
  void* waiter = nullptr;

 private:
  enum : std::uint8_t { kRunning, kParked, kDone };
  std::atomic<std::uint8_t> phase{kRunning};
  std::atomic<bool> claimed{false};
  std::optional<Outcome> outcome_;
  std::move_only_function<Outcome()> make_;
};

}  // namespace tm_http::detail
