/*
 * Checks address literals and a refused connection, then two treatments of malformed UTF-8:
 * utf8_lossy puts U+FFFD in its place, while log_safe_text spells the bytes out.
 */
#include <gtest/gtest.h>

#include "tm_platform/tcp.hpp"
#include "tm_platform/utf8.hpp"

namespace tm_platform {
namespace {

// Only bare numeric literals parse: a host name, a trailing space or brackets give no value. All
// of 127.x.x.x counts as loopback, not just 127.0.0.1.
TEST(IpAddress, Literals) {
  EXPECT_TRUE(IpAddress::parse("127.0.0.1")->is_loopback());
  EXPECT_TRUE(IpAddress::parse("127.9.8.7")->is_loopback());
  EXPECT_TRUE(IpAddress::parse("::1")->is_loopback());
  EXPECT_TRUE(IpAddress::parse("0.0.0.0")->is_unspecified());
  EXPECT_TRUE(IpAddress::parse("::")->is_unspecified());
  EXPECT_FALSE(IpAddress::parse("192.168.1.5")->is_loopback());
  EXPECT_EQ(IpAddress::parse("::1")->to_string(), "::1");
  EXPECT_FALSE(IpAddress::parse("localhost"));
  EXPECT_FALSE(IpAddress::parse("127.0.0.1 "));
  EXPECT_FALSE(IpAddress::parse("[::1]"));
}

TEST(TcpStream, ConnectToAClosedPortFails) {
  // Port 1 on loopback is not served in test environments.
  EXPECT_FALSE(TcpStream::connect(*IpAddress::parse("127.0.0.1"), 1, std::chrono::milliseconds(500)));
}

TEST(Utf8, LossyDecoding) {
  EXPECT_TRUE(is_valid_utf8("abc \xC3\xA9"));
  EXPECT_FALSE(is_valid_utf8("a\xFF"));
  EXPECT_FALSE(is_valid_utf8("\xED\xA0\x80"));  // a surrogate
  // The literal is split because "b" would otherwise be read as a further hex digit of the escape.
  EXPECT_EQ(utf8_lossy("a\xFF" "b"), "a\xEF\xBF\xBD" "b");
  // A cut-off sequence gives one replacement character, not one per byte.
  EXPECT_EQ(utf8_lossy("\xE2\x82"), "\xEF\xBF\xBD");
  EXPECT_EQ(utf8_lossy("ok"), "ok");
}

TEST(Utf8, LogSafeText) {
  struct Case {
    std::string_view in, out;
  } cases[] = {
      {"plain text, é and €", "plain text, é and €"},
      {"a\tb\nc\rd", "a\\tb\\nc\\rd"},
      {"\x1b[31mred", "\\u{1b}[31mred"},
      {std::string_view("nul\0end", 7), "nul\\u{0}end"},
      {"del\x7f", "del\\u{7f}"},
      {"csi \xc2\x9b", "csi \\u{9b}"},
      {"bad \xff\xfe byte", "bad \\x{ff}\\x{fe} byte"},
      {"cut \xe2\x82", "cut \\x{e2}\\x{82}"},
  };
  for (const auto& c : cases) EXPECT_EQ(log_safe_text(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace tm_platform
