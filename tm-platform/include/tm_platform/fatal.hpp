// Stopping the process when it cannot go on.
#pragma once

#include <source_location>
#include <string_view>

namespace tm_platform {

// Writes "thread '<name>' panicked at '<message>': <file>:<line>" to standard
// error and, when a logger is installed, as an error record under the target
// "panic"; then exits with status 101. Thread-safe.
[[noreturn]] void fatal(std::string_view message,
                        std::source_location where = std::source_location::current());

// The panic line for a message raised at `file`:`line` on the current thread.
std::string panic_line(std::string_view message, std::string_view file, unsigned line);

// Names the current thread for log lines (the full name) and for the OS (the
// first 15 bytes). Threads without a name report "<unnamed>"; the first thread
// of the process is "main".
void set_thread_name(std::string_view name);
std::string_view thread_name();

}  // namespace tm_platform
