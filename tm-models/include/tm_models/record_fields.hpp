// The member loop of every typed record reader over JsonReader: which keys a
// record knows, a known key given once, the required ones present; and the
// same record given as an array of its values in field order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string_view>

#include "tm_models/json_reader.hpp"

namespace tm_models {

// The fields a record cannot do without, as indexes into its names (0 to 63).
class RequiredFields {
 public:
  constexpr RequiredFields(std::initializer_list<std::size_t> indexes) {
    for (std::size_t k : indexes) bits_ |= std::uint64_t{1} << k;
  }
  // The first `n` fields.
  static constexpr RequiredFields first(std::size_t n) {
    RequiredFields r{};
    for (std::size_t k = 0; k < n; ++k) r.bits_ |= std::uint64_t{1} << k;
    return r;
  }
  constexpr bool has(std::size_t k) const { return (bits_ >> k) & 1U; }

 private:
  std::uint64_t bits_ = 0;
};

// Reads the members of a map opened by JsonReader::begin() (up to its '}',
// not consumed): `take(k)` reads the value of the key names[k], a
// JsonReader::Result<void>; other keys are skipped (their values checked as
// any value). A known key given again fails with "duplicate field `{name}`"
// (placed at the key) before its value is read; after the last member, the
// first required name in field order that was not given fails with "missing
// field `{name}`". At most 64 names; the first error ends the read.
template <class Take>
JsonReader::Result<void> read_record_fields(JsonReader& r, std::span<const std::string_view> names,
                                            RequiredFields required, Take take) {
  std::uint64_t seen = 0;
  bool first = true;
  while (true) {
    auto key = r.next_key(first);
    if (!key) return std::unexpected(key.error());
    if (!*key) break;
    std::size_t f = 0;
    while (f < names.size() && names[f] != **key) ++f;
    if (f == names.size()) {
      if (auto s = r.skip_value(); !s) return s;
      continue;
    }
    const std::uint64_t bit = std::uint64_t{1} << f;
    if (seen & bit) return std::unexpected(r.at_key(duplicate_field(names[f])));
    seen |= bit;
    if (auto ok = take(f); !ok) return ok;
  }
  for (std::size_t k = 0; k < names.size(); ++k) {
    if (required.has(k) && !(seen & (std::uint64_t{1} << k))) return std::unexpected(missing_field(names[k]));
  }
  return {};
}

// Reads the values of an array opened by JsonReader::begin(): `take(pos)` for
// each of the first `n` positions, a JsonReader::Result<void>. An array that
// ends before `required` values fails with "invalid length {count},
// expected {expected}"; values after the n-th are left for
// JsonReader::finish(), which refuses them. The first error ends the read.
template <class Take>
JsonReader::Result<void> read_record_positions(JsonReader& r, std::size_t n, std::size_t required,
                                               std::string_view expected, Take take) {
  bool first = true;
  for (std::size_t pos = 0; pos < n; ++pos) {
    auto more = r.next_element(first);
    if (!more) return std::unexpected(more.error());
    if (!*more) {
      if (pos < required) return std::unexpected(invalid_length(pos, expected));
      return {};
    }
    if (auto ok = take(pos); !ok) return ok;
  }
  return {};
}

}  // namespace tm_models
