// A loopback port for a server under test.
#pragma once

#include <cstdint>

namespace tm_testsupport {

// A loopback port that nothing listened on a moment ago (another process may
// take it before the caller does). Thread-safe.
std::uint16_t free_port();

}  // namespace tm_testsupport
