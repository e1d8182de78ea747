// The scan shared by the JSON readers and the compact-text helpers: where a
// run of bytes that stand for themselves inside a JSON string ends.
#pragma once

#include <cstddef>
#include <string_view>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace tm_models {

namespace detail {
struct PlainByteTable {
  bool plain[256] = {};
  constexpr PlainByteTable() {
    for (int c = 0x20; c < 0x80; ++c) plain[c] = c != '"' && c != '\\';
  }
};
inline constexpr PlainByteTable kPlainBytes;
}  // namespace detail

// Past the run of bytes from `i` on that are ASCII, not control characters
// and neither '"' nor '\\' (s.size() when the run reaches the end). Sixteen
// bytes per step where the vector unit allows: a signed compare below 0x20
// also catches every byte from 0x80 on. Pure.
inline std::size_t plain_run_end(std::string_view s, std::size_t i) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
#ifdef __SSE2__
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i space = _mm_set1_epi8(0x20);
  while (i + 16 <= n) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    const __m128i stop =
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)), _mm_cmplt_epi8(v, space));
    const int mask = _mm_movemask_epi8(stop);
    if (mask != 0) return i + static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
    i += 16;
  }
#endif
  const bool* plain = detail::kPlainBytes.plain;
  while (i + 4 <= n && plain[p[i]] && plain[p[i + 1]] && plain[p[i + 2]] && plain[p[i + 3]]) i += 4;
  while (i < n && plain[p[i]]) ++i;
  return i;
}

}  // namespace tm_models
