// One HTTP reply: a status, headers and either a sized body or a stream,
// with or without a declared length.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tm_http/headers.hpp"

namespace tm_http {

// A body of unknown length. The server calls read() off the request
// workers, one call at a time (not always on the same thread), and destroys
// the stream when the body has been sent or abandoned.
class BodyStream {
 public:
  virtual ~BodyStream() = default;
  // Fills `buf` with up to buf.size() bytes; 0 means the end. An error text
  // ends the body early (the client sees a cut-off body). Should come back
  // quickly (a file read), unless reads_wait() says otherwise.
  virtual std::expected<std::size_t, std::string> read(std::span<char> buf) = 0;
  // True when read() may wait long for a producer (a pipe that another
  // thread fills): such a body is read on a thread of its own instead of the
  // few threads that serve every other streamed body.
  virtual bool reads_wait() const { return false; }
};

// Bytes kept elsewhere that a reply sends as they are: `owner` keeps `bytes`
// alive (null for text that lives as long as the program).
struct SharedPiece {
  std::shared_ptr<const void> owner;
  std::string_view bytes;
};

// Built and consumed on the request's own thread; movable, not copyable.
struct Response {
  int status = 200;
  Headers headers;
  std::string body;                     // sized body (sent with Content-Length)
  // When not empty: the sized body is these pieces in order, written from
  // where they lie (no copy), and `body` is unused.
  std::vector<SharedPiece> pieces;
  std::unique_ptr<BodyStream> stream;   // set: streamed body, `body` unused
  // With `stream`: its exact length, sent as Content-Length (no chunks, the
  // connection may be kept); a stream that ends short of it or runs past it
  // cuts the transfer off.
  std::optional<std::uint64_t> stream_length;
  std::size_t piece_size = 4096;        // largest chunk sent; one read may take several ready pieces

  // A sized reply with this Content-Type.
  static Response sized(int status, std::string content_type, std::string body);
  // A sized reply whose body is `pieces` in order, shared, not copied.
  static Response shared(int status, std::string content_type, std::vector<SharedPiece> pieces);
  // A streamed reply: chunked on HTTP/1.1, close-delimited on HTTP/1.0.
  static Response streamed(int status, std::string content_type, std::unique_ptr<BodyStream> stream);
  // A streamed reply whose body is `length` bytes, sent with Content-Length.
  static Response streamed_sized(int status, std::string content_type, std::uint64_t length,
                                 std::unique_ptr<BodyStream> stream);

  // The sized body's length, from `body` or `pieces`.
  std::size_t body_size() const;
  // The sized body's bytes in one string (a copy when in pieces), for
  // callers in process that want the text.
  std::string body_bytes() const;
};

}  // namespace tm_http
