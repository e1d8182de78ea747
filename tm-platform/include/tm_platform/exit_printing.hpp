// Ending a command-line program after its parser has answered (help, version
// or a usage error).
#pragma once

#include <string>

namespace tm_platform {

// Writes `out` to standard output and `err` to standard error (each up to its
// first NUL byte), flushes standard output and exits with `code`. Not for use
// while other threads run.
[[noreturn]] void exit_printing(const std::string& out, const std::string& err, int code);

}  // namespace tm_platform
