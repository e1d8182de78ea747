// Request-body limits by kind of body ("json", "form", "data-form", "file",
// "string", "bytes", "msgpack").
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

namespace tm_http {

// The default limit of each kind, in bytes.
struct DefaultLimits {
  static constexpr std::uint64_t kForm = 32u << 10;
  static constexpr std::uint64_t kDataForm = 2u << 20;
  static constexpr std::uint64_t kFile = 1u << 20;
  static constexpr std::uint64_t kString = 8u << 10;
  static constexpr std::uint64_t kBytes = 8u << 10;
  static constexpr std::uint64_t kJson = 1u << 20;
  static constexpr std::uint64_t kMsgpack = 1u << 20;
};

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
