/*
 * Keeps one byte limit for each body kind: the constructor fills in the defaults, set() adds or
 * replaces an entry, and get() gives kUnknownKind for a kind without one.
 */
#include "tm_http/limits.hpp"

namespace tm_http {

Limits::Limits() {
  using D = DefaultLimits;
  by_kind_ = {{"form", D::kForm},   {"data-form", D::kDataForm}, {"file", D::kFile},      {"string", D::kString},
              {"bytes", D::kBytes}, {"json", D::kJson},          {"msgpack", D::kMsgpack}};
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
