// Busy-waiting: the one way this system polls instead of sleeping.
//
// The policy. Spin only where what is awaited comes from a thread on another
// CPU, usually within a few microseconds: there a poll is cheaper than the
// sleep and the wake-up (15-30 µs here, a futex wake-up, often of an idle
// virtual CPU). Poll for at most a bounded time (kSpinBudget unless the
// caller has a reason of its own), with one cpu_relax() between polls, then
// go to sleep on the real wait (a mutex, a condition variable, the reactor).
// Never spin without a bound, never yield inside the spin (a yield can hand
// the CPU away for a whole time slice on a busy machine), and never spin at
// all when the peer runs on the caller's own CPU: it cannot make progress
// until the caller gives the CPU up.
#pragma once

#include <atomic>
#include <chrono>

namespace tm_platform {

// How long a side polls before it sleeps: a little longer than a sleeping
// thread's wake-up, so a busy peer saves both wake-ups, and short enough
// that an idle side never burns more than this much CPU per wait.
inline constexpr std::chrono::microseconds kSpinBudget{50};

// Tells the CPU that the caller is in a polling loop: PAUSE on x86 (it saves
// the pipeline flush when the loop ends and gives a sibling hardware thread
// the core), YIELD on arm64 (the same hint); nothing but a compiler barrier
// on other CPUs.
inline void cpu_relax() noexcept {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield" ::: "memory");
#else
  std::atomic_signal_fence(std::memory_order_seq_cst);
#endif
}

// Polls `ready` (a cheap check of an atomic the peer sets) until it gives true (returns
// true) or `budget` has passed (returns the last poll's result). `ready` is
// called at least once, even with a zero budget; the clock is read only
// every few polls.
template <class Ready>
bool spin_until(Ready&& ready, std::chrono::nanoseconds budget = kSpinBudget) {
  const auto until = std::chrono::steady_clock::now() + budget;
  for (;;) {
    for (int i = 0; i < 64; ++i) {
      if (ready()) return true;
      cpu_relax();
    }
    if (std::chrono::steady_clock::now() >= until) return ready();
  }
}

}  // namespace tm_platform
