/*
 * Counts operating-system threads by exact name and polls that count every millisecond until it
 * equals the wanted number or five seconds pass.
 */
#include "tm_testsupport/thread_names.hpp"

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>

#include "tm_platform/fatal.hpp"

namespace tm_testsupport {

long threads_named(std::string_view name) {
  const auto names = tm_platform::os_thread_names();
  return std::count(names.begin(), names.end(), std::string(name));
}

bool wait_for_threads_named(std::string_view name, long n) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  // The count is tested before the clock, so a match that already holds returns without sleeping.
  while (threads_named(name) != n) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace tm_testsupport
