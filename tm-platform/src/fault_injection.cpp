/*
 * Lets a chosen kind of operation fail on demand: fail_next arms a slot and injected consumes it.
 */
#include "tm_platform/fault_injection.hpp"

#include <atomic>
#include <mutex>

namespace tm_platform::faults {
namespace {

// Op values index the slots directly, so this must cover each of them.
constexpr int kOps = 4;

struct Slot {
  int err = 0;   // 0: disarmed
  int skip = 0;  // calls to let through first
};

std::atomic<bool> g_armed{false};
std::mutex g_mu;
Slot g_slots[kOps];

}  // namespace

void fail_next(Op op, int err, int skip) {
  std::lock_guard lock(g_mu);
  g_slots[static_cast<int>(op)] = {err, skip};
  g_armed.store(true, std::memory_order_release);
}

void clear() {
  std::lock_guard lock(g_mu);
  for (auto& s : g_slots) s = {};
  g_armed.store(false, std::memory_order_release);
}

std::error_code injected(Op op) {
  // Unarmed runs skip the mutex.
  if (!g_armed.load(std::memory_order_relaxed)) return {};
  std::lock_guard lock(g_mu);
  Slot& s = g_slots[static_cast<int>(op)];
  if (s.err == 0) return {};
  // With skip 2, two calls pass, the third fails and the slot is then disarmed.
  if (s.skip > 0) {
    --s.skip;
    return {};
  }
  int err = s.err;
  s = {};
  return {err, std::system_category()};
}

}  // namespace tm_platform::faults
