/*
 * Builds replies whose body is one string, a list of shared pieces or a stream. Pieces take
 * precedence: when there are some, body_size() and body_bytes() ignore `body`. A stream counts in
 * neither.
 */
#include "tm_http/response.hpp"

namespace tm_http {

Response Response::sized(int status, std::string content_type, std::string body) {
  Response r;
  r.status = status;
  r.headers.set("Content-Type", std::move(content_type));
  r.body = std::move(body);
  return r;
}

Response Response::shared(int status, std::string content_type, std::vector<SharedPiece> pieces) {
  Response r = sized(status, std::move(content_type), {});
  r.pieces = std::move(pieces);
  return r;
}

std::size_t Response::body_size() const {
  if (pieces.empty()) return body.size();
  std::size_t n = 0;
  for (const auto& p : pieces) n += p.bytes.size();
  return n;
}

std::string Response::body_bytes() const {
  if (pieces.empty()) return body;
  std::string out;
  out.reserve(body_size());
  for (const auto& p : pieces) out += p.bytes;
  return out;
}

// Without a length, write_response() sends the stream chunked on HTTP/1.1 and ends it by closing
// the connection on HTTP/1.0.
Response Response::streamed(int status, std::string content_type, std::unique_ptr<BodyStream> stream) {
  Response r;
  r.status = status;
  r.headers.set("Content-Type", std::move(content_type));
  r.stream = std::move(stream);
  return r;
}

Response Response::streamed_sized(int status, std::string content_type, std::uint64_t length,
                                  std::unique_ptr<BodyStream> stream) {
  Response r = streamed(status, std::move(content_type), std::move(stream));
  // Goes out as Content-Length, so the stream has to yield exactly this many bytes.
  r.stream_length = length;
  return r;
}

}  // namespace tm_http
