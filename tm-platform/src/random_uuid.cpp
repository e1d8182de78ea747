/*
 * Fills 16 bytes from the kernel's random source, stamps the version and variant bits, and prints
 * them as 36 characters.
 */
#include "tm_platform/random_uuid.hpp"

#include <cerrno>
#include <cstdint>

#include <sys/random.h>

#include "tm_platform/fatal.hpp"

namespace tm_platform {

std::string random_uuid_v4() {
  std::uint8_t b[16];
  std::size_t got = 0;
  // getrandom may deliver fewer bytes than asked, so the loop continues where the last call
  // stopped.
  while (got < sizeof b) {
    ssize_t n = ::getrandom(b + got, sizeof b - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      fatal("no random bytes for a UUID");
    }
    got += static_cast<std::size_t>(n);
  }
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);  // version 4
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);  // variant 10
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (int i = 0; i < 16; ++i) {
    // Dashes before these bytes split the digits 8-4-4-4-12.
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(hex[b[i] >> 4]);
    out.push_back(hex[b[i] & 0x0F]);
  }
  return out;
}

}  // namespace tm_platform
