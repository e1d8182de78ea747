// When the server hands the allocator's free memory back to the system:
// once heavy requests (queries, imports, exports) have gone quiet, not after
// each one. A release walks every arena under its lock and leaves pages that
// the next request faults in again, so releasing after every heavy reply
// made concurrent queries wait on one another.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

namespace tm_server {

// The policy alone, on times given by the caller: a release is due `quiet`
// after the last heavy reply, or at the latest `longest` after the first one
// since the last release (so memory still goes back now and then under
// steady load). Not thread-safe.
class QuietSchedule {
 public:
  using Clock = std::chrono::steady_clock;
  QuietSchedule(Clock::duration quiet, Clock::duration longest) : quiet_(quiet), longest_(longest) {}
  // A heavy reply was written at `now`.
  void note(Clock::time_point now);
  // When the pending release is due; nullopt when nothing waits for one.
  std::optional<Clock::time_point> due() const;
  // The pending release has been made.
  void released();

 private:
  Clock::duration quiet_, longest_;
  std::optional<Clock::time_point> first_, last_;
};

// Runs `release` on a thread of its own ("tm-mem-release") when the
// schedule says so. note() is thread-safe and cheap (a lock and a clock
// read); the destructor drops a pending release and joins the thread. The
// constructor throws std::system_error when no thread can be started.
class QuietMemoryRelease {
 public:
  static constexpr std::chrono::milliseconds kQuiet{200};
  static constexpr std::chrono::seconds kLongest{5};

  explicit QuietMemoryRelease(std::function<void()> release, QuietSchedule::Clock::duration quiet = kQuiet,
                              QuietSchedule::Clock::duration longest = kLongest);
  ~QuietMemoryRelease();
  QuietMemoryRelease(const QuietMemoryRelease&) = delete;
  QuietMemoryRelease& operator=(const QuietMemoryRelease&) = delete;

  void note();

 private:
  void run();

  std::function<void()> release_;
  std::mutex mu_;
  std::condition_variable wake_;
  QuietSchedule schedule_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace tm_server
