// The framing of a streamed reply's pieces on the wire: as chunks of the
// chunked transfer coding, or as they are (a body of known length, or one
// that the connection's close ends).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tm_http::detail {

// The chunk that ends a chunked body (no trailer).
inline constexpr std::string_view kLastChunk = "0\r\n\r\n";

// Appends `data` to `out` in pieces of at most `piece` bytes (> 0), each
// framed as a chunk of its own when `chunked`, else unframed. Pure.
void append_pieces(std::string& out, std::string_view data, std::size_t piece, bool chunked);

}  // namespace tm_http::detail
