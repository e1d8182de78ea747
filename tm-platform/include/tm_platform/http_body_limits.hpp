// The HTTP framework's default request-body limit of each kind, in bytes.
// Here rather than in tm-http so that the configuration reader can use them
// as its defaults without linking the framework.
#pragma once

#include <cstdint>

namespace tm_platform {

struct DefaultBodyLimits {
  static constexpr std::uint64_t kForm = 32u << 10;
  static constexpr std::uint64_t kDataForm = 2u << 20;
  static constexpr std::uint64_t kFile = 1u << 20;
  static constexpr std::uint64_t kString = 8u << 10;
  static constexpr std::uint64_t kBytes = 8u << 10;
  static constexpr std::uint64_t kJson = 1u << 20;
  static constexpr std::uint64_t kMsgpack = 1u << 20;
};

}  // namespace tm_platform
