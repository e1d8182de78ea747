#include "tm_http/limits.hpp"

namespace tm_http {

Limits::Limits() {
  by_kind_ = {{"form", 32u << 10},    {"data-form", 2u << 20}, {"file", 1u << 20}, {"string", 8u << 10},
              {"bytes", 8u << 10},    {"json", 1u << 20},      {"msgpack", 1u << 20}};
}

Limits& Limits::set(std::string_view kind, std::uint64_t bytes) {
  by_kind_[std::string(kind)] = bytes;
  return *this;
}

std::uint64_t Limits::get(std::string_view kind) const {
  auto it = by_kind_.find(kind);
  return it == by_kind_.end() ? kUnknownKind : it->second;
}

}  // namespace tm_http
