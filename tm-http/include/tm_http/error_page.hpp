// Our own error reply for bare statuses: a small HTML page.
#pragma once

#include "tm_http/response.hpp"

namespace tm_http {

// The status with Content-Type "text/html; charset=utf-8" and a page naming
// the status and its reason phrase. Thread-safe.
Response default_error_page(int status);

}  // namespace tm_http
