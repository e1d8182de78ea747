/*
 * Empties the C stream's buffer before writing straight to the descriptor, so that text printed
 * earlier through stdio comes out first.
 */
#include "std_out.hpp"

#include <cstdio>

#include "tm_platform/fd_io.hpp"
#include "tm_platform/os_error.hpp"

namespace tm_sync {

namespace {
constexpr int kStdoutFd = 1;
}  // namespace

std::expected<void, ToolError> write_stdout(std::string_view text) {
  std::fflush(stdout);
  if (auto ec = tm_platform::write_all_fd(kStdoutFd, text)) {
    return std::unexpected(ToolError::passed_up(tm_platform::os_error_text(ec)));
  }
  return {};
}

}  // namespace tm_sync
