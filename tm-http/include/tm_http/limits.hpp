// Request-body limits by kind of body ("json", "form", "data-form", "file",
// "string", "bytes", "msgpack").
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "tm_platform/http_body_limits.hpp"

namespace tm_http {

// The default limit of each kind, in bytes (defined in tm-platform, so that
// the configuration reader can use them without linking the framework).
using DefaultLimits = tm_platform::DefaultBodyLimits;

// Set before the server runs; reads are thread-safe.
class Limits {
 public:
  // The DefaultLimits: "form" 32 KiB, "data-form" 2 MiB, "file" 1 MiB,
  // "string" 8 KiB, "bytes" 8 KiB, "json" 1 MiB, "msgpack" 1 MiB.
  Limits();

  // Sets the limit of one kind (a new kind is added).
  Limits& set(std::string_view kind, std::uint64_t bytes);
  // The limit of the kind; 1 MiB for a kind that was never set.
  std::uint64_t get(std::string_view kind) const;

  static constexpr std::uint64_t kUnknownKind = 1u << 20;

 private:
  std::map<std::string, std::uint64_t, std::less<>> by_kind_;
};

}  // namespace tm_http
