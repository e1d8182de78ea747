// Counting this process's threads by their OS names, for tests of who owns
// and joins which thread.
#pragma once

#include <string_view>

namespace tm_testsupport {

// How many threads of this process carry the OS name `name` now.
long threads_named(std::string_view name);

// Waits (at most 5 s) until exactly `n` threads carry the OS name `name`;
// true then. Counts are waited for both ways: a thread names itself only
// once it runs, and the OS goes on listing a thread for a moment after it
// was joined, while its exit finishes (under an emulator such as qemu-user,
// much longer). So a count of zero shows that a thread ended, not that it
// was joined: show that by what the thread did last. Thread-safe.
bool wait_for_threads_named(std::string_view name, long n);

}  // namespace tm_testsupport
