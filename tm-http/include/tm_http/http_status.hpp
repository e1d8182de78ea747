// HTTP status codes and their standard reason phrases.
#pragma once

#include <string_view>

namespace tm_http {

// The standard reason phrase ("Not Found" for 404, "Unprocessable Entity" for
// 422); "Unknown" for a code without one. Thread-safe.
std::string_view reason_phrase(int status);

// True for statuses whose replies carry no body on the wire (1xx, 204, 304).
bool status_forbids_body(int status);

}  // namespace tm_http
