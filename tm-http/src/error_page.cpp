/*
 * Builds the fallback HTML page for a status from its number and reason phrase; a code without a
 * known phrase is titled with "Unknown".
 */
#include "tm_http/error_page.hpp"

#include <fmt/format.h>

#include "tm_http/http_status.hpp"

namespace tm_http {

Response default_error_page(int status) {
  auto reason = reason_phrase(status);
  std::string page = fmt::format(
      "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n<title>{0} {1}</title>\n</head>\n"
      "<body>\n<h1>{0}: {1}</h1>\n<hr>\n<p>tm-server</p>\n</body>\n</html>\n",
      status, reason);
  return Response::sized(status, "text/html; charset=utf-8", std::move(page));
}

}  // namespace tm_http
