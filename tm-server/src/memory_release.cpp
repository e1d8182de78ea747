/*
 * Runs a release callback on its own thread once notes have stopped coming for a while, or after a
 * longest wait if they never pause. note() records the time in a QuietSchedule, and run() sleeps
 * until the schedule is due. Both touch the schedule only under mu_.
 */
#include "tm_server/memory_release.hpp"

#include <algorithm>

#include "tm_platform/fatal.hpp"

namespace tm_server {

void QuietSchedule::note(Clock::time_point now) {
  if (!first_) first_ = now;
  last_ = now;
}

// With quiet 10 s and longest 60 s, notes at 0 and 5 s make it due at 15 s. If notes keep coming
// until 55 s, the cap of 60 s applies instead of 65 s. first_ and last_ are set and cleared
// together, so testing one is enough.
std::optional<QuietSchedule::Clock::time_point> QuietSchedule::due() const {
  if (!first_) return std::nullopt;
  return std::min(*last_ + quiet_, *first_ + longest_);
}

void QuietSchedule::released() {
  first_.reset();
  last_.reset();
}

// The thread enters run() at once, so the members run() uses must be declared before thread_ in
// the class.
QuietMemoryRelease::QuietMemoryRelease(std::function<void()> release, QuietSchedule::Clock::duration quiet,
                                       QuietSchedule::Clock::duration longest)
    : release_(std::move(release)), schedule_(quiet, longest), thread_([this] { run(); }) {}

QuietMemoryRelease::~QuietMemoryRelease() {
  {
    std::lock_guard lock(mu_);
    // Set under the lock so that run() cannot miss it between its check and its wait. A release
    // still pending is dropped; one already running is waited for by the join.
    stopping_ = true;
  }
  wake_.notify_one();
  thread_.join();
}

void QuietMemoryRelease::note() {
  bool was_idle;
  {
    std::lock_guard lock(mu_);
    // Must be read before the note is recorded, as due() has a value from then on.
    was_idle = !schedule_.due();
    schedule_.note(QuietSchedule::Clock::now());
  }
  // A thread already waiting for a due time finds the later one when it wakes.
  if (was_idle) wake_.notify_one();
}

void QuietMemoryRelease::run() {
  tm_platform::set_thread_name("tm-mem-release");
  std::unique_lock lock(mu_);
  while (!stopping_) {
    auto due = schedule_.due();
    if (!due) {
      wake_.wait(lock);
    } else if (QuietSchedule::Clock::now() < *due) {
      wake_.wait_until(lock, *due);
    } else {
      // Cleared before the lock is let go, so a note that arrives during the release starts a new
      // period and is not lost. The callback runs unlocked so that note() never waits for it.
      schedule_.released();
      lock.unlock();
      release_();
      lock.lock();
    }
  }
}

}  // namespace tm_server
