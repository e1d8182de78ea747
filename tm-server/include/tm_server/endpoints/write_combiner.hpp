// Runs the locked parts of write handlers back to back on one thread.
//
// Heartbeats arrive back to back and each holds the write lock for one
// datastore round trip. Handing the lock from one handler thread to the next
// costs a thread wake-up per write, on the path every write waits for. Here a
// handler that finds another one leading queues its part instead, and the
// leader runs the queued parts in arrival order, each with the write lock
// held as if its own handler held it. The lead passes on after a few parts,
// so that no thread is kept away from its own connections for long.
#pragma once

#include <cstddef>
#include <deque>
#include <mutex>

namespace tm_server::endpoints {

class WriteCombiner {
 public:
  // A locked part: called once with its context.
  using Part = void (*)(void* context);

  // Runs part(context) with `lock` held, on this thread or on the leading
  // one, and returns once it has run. Parts queued here run one at a time in
  // arrival order; each takes `lock` for itself, so other holders of `lock`
  // interleave between parts. An exception thrown by the part is rethrown
  // here. Thread-safe.
  void run(std::mutex& lock, Part part, void* context);

  // The same for a callable (called once, by reference).
  template <class F>
  void run(std::mutex& lock, F& f) {
    run(lock, [](void* c) { (*static_cast<F*>(c))(); }, &f);
  }

  // Parts waiting to run (the one running excluded). For tests.
  std::size_t queued();

  struct Job;

 private:
  void lead(Job& own);

  std::mutex mu_;  // guards the queue and the lead; never held while a part runs
  std::deque<Job*> queue_;
  bool leading_ = false;
};

}  // namespace tm_server::endpoints
