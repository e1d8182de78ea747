// Writes a block of the tool's own output to standard output in one go.
#pragma once

#include <expected>
#include <string_view>

#include "tool_error.hpp"

namespace tm_sync {

// Flushes what the C stream holds, then writes every byte of `text` to
// standard output; the OS error of a failed write. Not synchronised: one
// caller at a time (the tool's single thread).
std::expected<void, ToolError> write_stdout(std::string_view text);

}  // namespace tm_sync
