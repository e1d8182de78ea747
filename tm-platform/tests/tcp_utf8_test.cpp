#include <gtest/gtest.h>

#include "tm_platform/tcp.hpp"
#include "tm_platform/utf8.hpp"

namespace tm_platform {
namespace {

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
  EXPECT_EQ(utf8_lossy("a\xFF" "b"), "a\xEF\xBF\xBD" "b");
  EXPECT_EQ(utf8_lossy("\xE2\x82"), "\xEF\xBF\xBD");
  EXPECT_EQ(utf8_lossy("ok"), "ok");
}

}  // namespace
}  // namespace tm_platform
