/*
 * Gives the reason phrase for a status, with a fallback for unknown codes, and tells which
 * statuses forbid a body.
 */
#include "tm_http/http_status.hpp"

#include "tm_platform/http_reason.hpp"

namespace tm_http {

std::string_view reason_phrase(int status) {
  const std::string_view phrase = tm_platform::http_reason_phrase(status);
  return phrase.empty() ? "Unknown" : phrase;
}

bool status_forbids_body(int status) { return (status >= 100 && status < 200) || status == 204 || status == 304; }

}  // namespace tm_http
