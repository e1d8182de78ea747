#include "tm_server/endpoints/write_combiner.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>

#include "write_lock_guard.hpp"

namespace tm_server::endpoints {
namespace {

enum State : int { kQueued, kRan, kLead };

// A leader runs at most this many parts before it hands the lead on.
constexpr std::size_t kMaxParts = 16;
// A queued handler polls this long before it sleeps. A few parts ahead of it
// take about as long; a sleeping handler that is handed the lead costs the
// leader a wake-up on the write path.
constexpr auto kPollFor = std::chrono::microseconds(200);

}  // namespace

struct WriteCombiner::Job {
  Job(Part p, void* c, std::mutex* l) : part(p), context(c), lock(l) {}

  Part part;
  void* context;
  std::mutex* lock;
  std::exception_ptr error;
  std::atomic<int> state{kQueued};
  // Set (under mu) when the owner stops polling and blocks on cv.
  std::atomic<bool> asleep{false};
  std::mutex mu;
  std::condition_variable cv;

  void execute() {
    try {
      detail::WriteLockGuard guard(*lock);
      part(context);
    } catch (...) {
      error = std::current_exception();
    }
  }

  // From the leader. The owner may return (and its job end) as soon as mu is
  // released, so nothing here touches the job after that.
  void settle(State s) {
    std::lock_guard g(mu);
    state.store(s, std::memory_order_release);
    if (asleep.load(std::memory_order_relaxed)) cv.notify_one();
  }

  // From the owner: kRan or kLead.
  int await() {
    const auto until = std::chrono::steady_clock::now() + kPollFor;
    for (unsigned i = 1;; ++i) {
      if (int s = state.load(std::memory_order_acquire); s != kQueued) {
        std::lock_guard g(mu);  // the leader may still be inside settle()
        return s;
      }
      if (i % 64 == 0 && std::chrono::steady_clock::now() > until) break;
      detail::WriteLockGuard::cpu_relax();
    }
    std::unique_lock g(mu);
    asleep.store(true, std::memory_order_relaxed);
    cv.wait(g, [&] { return state.load(std::memory_order_relaxed) != kQueued; });
    return state.load(std::memory_order_relaxed);
  }
};

void WriteCombiner::run(std::mutex& lock, Part part, void* context) {
  Job job(part, context, &lock);
  bool leader;
  {
    std::lock_guard g(mu_);
    queue_.push_back(&job);
    leader = !leading_;
    leading_ = true;
  }
  if (leader || job.await() == kLead) lead(job);
  if (job.error) std::rethrow_exception(job.error);
}

std::size_t WriteCombiner::queued() {
  std::lock_guard g(mu_);
  return queue_.size();
}

// `own` is at the front of the queue.
void WriteCombiner::lead(Job& own) {
  std::size_t ran = 0;
  for (;;) {
    Job* next = nullptr;
    bool hand_on = false;
    {
      std::lock_guard g(mu_);
      if (queue_.empty()) {
        leading_ = false;
        return;
      }
      next = queue_.front();
      // Once its own part has run, the leader passes the lead to a handler
      // that is still polling (it takes over at once) or after kMaxParts.
      hand_on = next != &own && (ran >= kMaxParts || !next->asleep.load(std::memory_order_relaxed));
      if (!hand_on) queue_.pop_front();
    }
    if (hand_on) return next->settle(kLead);
    next->execute();
    ++ran;
    if (next != &own) next->settle(kRan);
  }
}

}  // namespace tm_server::endpoints
