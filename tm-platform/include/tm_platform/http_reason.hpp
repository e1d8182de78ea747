// The registered reason phrases of HTTP status codes, shared by the server's
// replies and the client's error messages.
#pragma once

#include <string_view>

namespace tm_platform {

// The registered reason phrase of `status` ("Not Found" for 404,
// "Unprocessable Entity" for 422), or "" for a code without one. Thread-safe.
std::string_view http_reason_phrase(int status);

}  // namespace tm_platform
