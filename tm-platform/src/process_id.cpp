/*
 * Returns the calling process's ID as an unsigned 32-bit number.
 */
#include "tm_platform/process_id.hpp"

#include <unistd.h>

namespace tm_platform {

std::uint32_t process_id() { return static_cast<std::uint32_t>(::getpid()); }

}  // namespace tm_platform
