// Which CPU the calling thread runs on.
#pragma once

namespace tm_platform {

// The number of the CPU the calling thread is running on at this moment
// (it may move right after), or -1 when the OS cannot say. A hint for
// choosing between polling and sleeping, never for correctness. Cheap
// (no system call where the C library can read it from shared memory);
// thread-safe.
int current_cpu() noexcept;

}  // namespace tm_platform
