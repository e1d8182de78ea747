// A streamed reply's pieces as they go on the wire.
#include <gtest/gtest.h>

#include <string>

#include "chunk_framing.hpp"

namespace {

TEST(ChunkFraming, PiecesAreChunksOfTheirOwnOrGoOutAsTheyAre) {
  struct Case {
    std::string data;
    std::size_t piece;
    bool chunked;
    std::string wire;
  };
  const Case cases[] = {
      {"abcdefghijklmnopq", 16, true, "10\r\nabcdefghijklmnop\r\n1\r\nq\r\n"},
      {"abcd", 2, true, "2\r\nab\r\n2\r\ncd\r\n"},
      {"", 4, true, ""},  // nothing read: no empty chunk, which would end the body
      {"abcd", 2, false, "abcd"},
  };
  for (const auto& c : cases) {
    std::string out = "before|";
    tm_http::detail::append_pieces(out, c.data, c.piece, c.chunked);
    EXPECT_EQ(out, "before|" + c.wire) << c.data << " in pieces of " << c.piece;
  }
  EXPECT_EQ(tm_http::detail::kLastChunk, "0\r\n\r\n");
}

}  // namespace
