/*
 * Appends body bytes to an output buffer, plain or as HTTP chunks.
 */
#include "chunk_framing.hpp"

#include <algorithm>
#include <iterator>

#include <fmt/format.h>

namespace tm_http::detail {

void append_pieces(std::string& out, std::string_view data, std::size_t piece, bool chunked) {
  if (!chunked) {
    out.append(data);
    return;
  }
  // Empty data adds no chunk, since a zero size would end the body; 10 bytes with `piece` 4 give
  // 4, 4, 2.
  for (std::size_t off = 0; off < data.size(); off += piece) {
    const std::size_t len = std::min(piece, data.size() - off);
    fmt::format_to(std::back_inserter(out), "{:x}\r\n", len);
    out.append(data.substr(off, len));
    out += "\r\n";
  }
}

}  // namespace tm_http::detail
