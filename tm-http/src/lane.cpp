#include "lane.hpp"

#include <algorithm>
#include <chrono>

#include <boost/asio/post.hpp>

#include "tm_platform/spin_wait.hpp"

namespace tm_http::detail {
namespace {

// How long a lane's thread goes on looking for work, without sleeping,
// after a handler did something (the platform's spin-wait policy): a
// sleeping thread's wake-up costs 15-30 µs here, on each side of a
// hand-off. An idle server spends nothing on it.
constexpr auto kIdleSpin = tm_platform::kSpinBudget;

}  // namespace

void LaneInbox::hand_over(void* waiter, std::shared_ptr<LaterState> answered) {
  std::unique_lock lock(mu);
  if (!lane) {
    lock.unlock();
    return;  // `answered` is let go here, holding nothing of the transport's
  }
  answers.emplace_back(waiter, std::move(answered));
  // Posted under the lock, which keeps the lane there; a raw pointer: the
  // step runs only inside the lane's context, while the lane lives.
  if (!std::exchange(posted, true)) boost::asio::post(lane->ioc, [l = lane] { l->take_answers(); });
}

std::vector<LaterAnswer> LaneInbox::take() {
  std::lock_guard lock(mu);
  posted = false;
  return std::exchange(answers, {});
}

std::vector<LaterAnswer> LaneInbox::close() {
  std::lock_guard lock(mu);
  lane = nullptr;
  return std::exchange(answers, {});
}

void Lane::take_answers() {
  // Each waiter stays parked, so alive, until its own step runs.
  for (auto& [waiter, answered] : inbox->take()) resume_(waiter, std::move(answered));
}

void Lane::serve() {
  for (;;) {
    if (ioc.poll() > 0) continue;
    if (ioc.stopped()) return;
    // Keeps looking for kIdleSpin after the last handler that did something.
    bool more = false;
    if (tm_platform::spin_until([&] { return (more = ioc.poll() > 0) || ioc.stopped(); }, kIdleSpin)) {
      if (more) continue;
      return;
    }
    if (ioc.run_one() == 0) return;
  }
}

std::vector<std::unique_ptr<Lane>> make_lanes(unsigned n, Lane::Resume resume) {
  std::vector<std::unique_ptr<Lane>> lanes;
  for (unsigned i = 0; i < std::max(1u, n); ++i) lanes.push_back(std::make_unique<Lane>(resume));
  return lanes;
}

}  // namespace tm_http::detail
