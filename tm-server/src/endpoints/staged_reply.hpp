// A reply whose body is a staging file already written: sent from its start
// with its length known, so it goes out with Content-Length like a body
// held in memory, without the file ever being read into memory whole.
// Private to src/.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <system_error>

#include "tm_platform/staging_file.hpp"
#include "tm_server/endpoints/http.hpp"

namespace tm_server::endpoints::detail {

// Rewinds `file` and answers `status` with `content_type` and the file's
// first `size` bytes as the body, read by the transport's own thread in
// pieces; the file closes (and so goes away) once the body has been sent or
// abandoned, and `held` (a download's place, say) is let go with it. The
// rewind's OS error, with the file closed, when it fails.
std::expected<Response, std::error_code> staged_reply(int status, std::string content_type,
                                                      tm_platform::StagingFile file, std::uint64_t size,
                                                      std::shared_ptr<void> held = nullptr);

}  // namespace tm_server::endpoints::detail
