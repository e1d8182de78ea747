// UTF-8 checks for bytes that come from the OS or the network.
#pragma once

#include <string>
#include <string_view>

namespace tm_platform {

// True when `bytes` is valid UTF-8.
bool is_valid_utf8(std::string_view bytes);
// `bytes` with every invalid sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);
// `bytes` fit for one log line: "\n", "\r" and "\t" for those characters,
// "\u{1b}" for the other C0 and C1 controls and DEL, "\x{ff}" for each byte
// that is not part of valid UTF-8; everything else unchanged.
std::string log_safe_text(std::string_view bytes);

}  // namespace tm_platform
