/*
 * Checks when memory is released after replies and how the thread that does it starts and stops.
 * The schedule tests hand QuietSchedule invented time points, so they are exact and wait for
 * nothing. The others run QuietMemoryRelease with a callback that only counts, using very short or
 * very long delays.
 */
#include "tm_server/memory_release.hpp"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tm_platform/fatal.hpp"
#include "tm_testsupport/thread_names.hpp"

namespace tm_server {
namespace {

using namespace std::chrono_literals;
using Clock = QuietSchedule::Clock;

// The due time is the earlier of the last note plus 200 ms and the first note plus 5 s.
TEST(QuietSchedule, DueAQuietSpellAfterTheLastReplyAndAtTheLatestAfterTheFirst) {
  struct Case {
    const char* name;
    std::vector<int> notes_ms;
    // With a last note at 4900 the quiet spell would end at 5100, so the 5000 limit from the first
    // note wins. A note at 5100 does not move that limit either.
    std::optional<int> due_ms;
  } cases[] = {
      {"nothing noted", {}, std::nullopt},
      {"one reply", {0}, 200},
      {"a second reply within the quiet spell moves it", {0, 150}, 350},
      {"replies a little apart for long", {0, 150, 300, 450, 4900}, 5000},
      {"a reply after the latest time", {0, 5100}, 5000},
  };
  const Clock::time_point t0{};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    QuietSchedule s(200ms, 5s);
    for (int ms : c.notes_ms) s.note(t0 + std::chrono::milliseconds(ms));
    auto due = s.due();
    ASSERT_EQ(due.has_value(), c.due_ms.has_value());
    if (due) {
      EXPECT_EQ(*due, t0 + std::chrono::milliseconds(*c.due_ms));
    }
  }
}

TEST(QuietSchedule, AReleaseStartsAFreshSpell) {
  const Clock::time_point t0{};
  QuietSchedule s(200ms, 5s);
  s.note(t0);
  s.note(t0 + 4s);
  s.released();
  EXPECT_FALSE(s.due().has_value());
  // Were the first note still t0, the limit would be t0 + 5s; instead the last note plus 200 ms
  // decides, at 6.3 s.
  s.note(t0 + 6s);  // its latest time counts from here, not from t0
  s.note(t0 + 6s + 100ms);
  EXPECT_EQ(s.due(), t0 + 6s + 300ms);
}

long release_threads() {
  auto names = tm_platform::os_thread_names();
  return static_cast<long>(std::count(names.begin(), names.end(), std::string("tm-mem-release")));
}

TEST(QuietMemoryRelease, ReleasesOnItsThreadOnceQuietAndJoinsIt) {
  std::mutex mu;
  std::condition_variable changed;
  int releases = 0;
  const long before = release_threads();
  {
    // The callback runs on the release thread, so the counter is guarded by `mu` while that thread
    // lives.
    QuietMemoryRelease release(
        [&] {
          std::lock_guard lock(mu);
          ++releases;
          changed.notify_all();
        },
        1ms, 1s);
    // The thread may show up under its name a little after the constructor returns, so this polls
    // up to 5000 times.
    for (int i = 0; i < 5000 && release_threads() == before; ++i) std::this_thread::sleep_for(1ms);
    EXPECT_EQ(release_threads(), before + 1);
    for (int round = 1; round <= 2; ++round) {
      release.note();
      release.note();
      std::unique_lock lock(mu);
      // At least, not exactly: an earlier round may already have made two releases.
      ASSERT_TRUE(changed.wait_for(lock, 60s, [&] { return releases >= round; }));
    }
  }
  // Joined: the OS drops the thread's entry a moment later.
  EXPECT_TRUE(tm_testsupport::wait_for_threads_named("tm-mem-release", before)) << release_threads();
  // The two notes of a round came within its quiet spell, or a release was
  // made between them: each round gave one release or two.
  EXPECT_GE(releases, 2);
  EXPECT_LE(releases, 4);
}

TEST(QuietMemoryRelease, TheDestructorDropsAPendingReleaseAndReturns) {
  int releases = 0;
  {
    // With an hour's delay nothing falls due during the test, so the destructor must wake the
    // thread and drop the pending release.
    QuietMemoryRelease release([&] { ++releases; }, 1h, 1h);
    release.note();
  }
  EXPECT_EQ(releases, 0);
}

}  // namespace
}  // namespace tm_server
