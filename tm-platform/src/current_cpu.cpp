/*
 * Reports the CPU that the calling thread is running on.
 */
#include "tm_platform/current_cpu.hpp"

#include <sched.h>

namespace tm_platform {

int current_cpu() noexcept { return sched_getcpu(); }

}  // namespace tm_platform
