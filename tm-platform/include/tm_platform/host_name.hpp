// The machine's host name as the OS reports it.
#pragma once

#include <optional>
#include <string>

namespace tm_platform {

// gethostname(), cut at the first "." (the bare host part), as raw bytes that
// need not be valid UTF-8; nullopt when the OS gives no name. Thread-safe.
std::optional<std::string> host_name();

}  // namespace tm_platform
