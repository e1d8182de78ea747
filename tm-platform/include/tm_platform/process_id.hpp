// The identifier of the running process.
#pragma once

#include <cstdint>

namespace tm_platform {

// getpid(): never fails. Thread-safe.
std::uint32_t process_id();

}  // namespace tm_platform
