// The two process-wide switches; the client and host-name slots are in
// state.cpp.
#include <atomic>

#include "tm_notify/state.hpp"

namespace tm_notify {
namespace {

std::atomic<bool> g_output_only{false};
std::atomic<bool> g_enabled{false};

}  // namespace

void set_output_only(bool on) { g_output_only.store(on); }
bool output_only() { return g_output_only.load(); }

void set_notifications_enabled(bool on) { g_enabled.store(on); }
bool notifications_enabled() { return g_enabled.load(); }

}  // namespace tm_notify
