// The text form of OS errors in messages.
#pragma once

#include <string>
#include <system_error>

namespace tm_platform {

// The error of the last failed OS call on this thread (errno).
std::error_code last_os_error();

// "No such file or directory (os error 2)"; other categories give their
// message alone.
std::string os_error_text(const std::error_code& ec);

}  // namespace tm_platform
