// Stopping the process when it cannot go on.
#pragma once

#include <source_location>
#include <string>
#include <string_view>
#include <vector>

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

// Names the current thread for the OS only (the first 15 bytes, as ps and
// /proc show it); thread_name(), and so the panic line, stays as it was. For
// threads whose panic lines read "<unnamed>". Never call it on the first
// thread: its OS name is the process's.
void set_os_thread_name(std::string_view name);

// The OS names of this process's threads, one per thread, in no set order
// (read from /proc/self/task); empty when they cannot be read.
std::vector<std::string> os_thread_names();

}  // namespace tm_platform
