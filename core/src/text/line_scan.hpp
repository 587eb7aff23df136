// Byte scanning of the line parser: the end of a line, of a key and of a
// value before its comment. Each takes a `limit`, the end of the bytes that
// may be read (the end of the whole text): short keys and values are then
// tested with one 16-byte load that runs past them, instead of a byte loop,
// and only the bits of the bytes inside them are looked at. With the limit at
// the end of the piece itself, every function reads the piece alone.
#pragma once

#include <cstddef>
#include <cstring>
#include <string_view>

#include "kivo/support/space.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace kivo::text {

// The first '\n' of the n bytes at p, or null. Most lines are short, so the
// first bytes are searched in place: a library call per line costs more than
// the search itself.
inline const char* find_newline(const char* p, std::size_t n) noexcept {
  std::size_t i = 0;
#if defined(__SSE2__)
  const __m128i nl = _mm_set1_epi8('\n');
  for (int k = 0; k < 4 && i + 16 <= n; ++k, i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    const unsigned m = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, nl)));
    if (m != 0) return p + i + __builtin_ctz(m);
  }
#endif
  return i < n ? static_cast<const char*>(std::memchr(p + i, '\n', n - i)) : nullptr;
}

// Characters that end a key; a table keeps the per-byte test to one load.
struct KeyEndTable {
  bool t[256] = {};
  constexpr KeyEndTable() {
    t[static_cast<unsigned char>(' ')] = true;
    t[static_cast<unsigned char>('\t')] = true;
    t[static_cast<unsigned char>('(')] = true;
    t[static_cast<unsigned char>(':')] = true;
    t[static_cast<unsigned char>('[')] = true;
  }
};
inline constexpr KeyEndTable kKeyEnd;

#if defined(__SSE2__)
// Bits of the 16 bytes at p that end a key.
inline unsigned key_end_bits(const char* p) noexcept {
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  const __m128i hit = _mm_or_si128(
      _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8(' ')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\t'))),
      _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('(')), _mm_cmpeq_epi8(v, _mm_set1_epi8(':'))),
                   _mm_cmpeq_epi8(v, _mm_set1_epi8('['))));
  return static_cast<unsigned>(_mm_movemask_epi8(hit));
}

// Bits of the 16 bytes at p that may open a comment ('#' or '/').
inline unsigned comment_bits(const char* p) noexcept {
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  return static_cast<unsigned>(_mm_movemask_epi8(
      _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('#')), _mm_cmpeq_epi8(v, _mm_set1_epi8('/')))));
}

// The low `n` bits (n < 16 keeps only the bytes inside the piece).
inline unsigned low_bits(std::size_t n) noexcept { return n >= 16 ? 0xFFFFu : (1u << n) - 1; }
#endif

// Length of the key at the start of the line: up to the first space, tab,
// '(', ':' or '['.
inline std::size_t key_end(std::string_view line, const char* limit) noexcept {
  const char* p = line.data();
  const std::size_t n = line.size();
  std::size_t i = 0;
#if defined(__SSE2__)
  while (i < n && limit - (p + i) >= 16) {
    const unsigned m = key_end_bits(p + i) & low_bits(n - i);
    if (m != 0) return i + static_cast<std::size_t>(__builtin_ctz(m));
    if (n - i <= 16) return n;
    i += 16;
  }
#endif
  while (i < n && !kKeyEnd.t[static_cast<unsigned char>(p[i])]) ++i;
  return i;
}

// Whether the '#' or '/' at i of the n bytes at p starts a comment: " #" or
// " //".
inline bool opens_comment(const char* p, std::size_t i, std::size_t n) noexcept {
  return i >= 1 && p[i - 1] == ' ' && (p[i] == '#' || (i + 1 < n && p[i + 1] == '/'));
}

// Cuts a trailing comment and trailing white space: the first " //" or
// " #" ends the value, whichever comes first. Values rarely hold '#' or '/'
// at all, so sixteen bytes are ruled out at a time.
inline std::string_view cut_comment(std::string_view value, const char* limit) noexcept {
  const char* p = value.data();
  const std::size_t n = value.size();
  std::size_t i = 0;
#if defined(__SSE2__)
  while (i < n && limit - (p + i) >= 16) {
    unsigned m = comment_bits(p + i) & low_bits(n - i);
    while (m != 0) {
      const std::size_t at = i + static_cast<std::size_t>(__builtin_ctz(m));
      if (opens_comment(p, at, n)) return trim_back(value.substr(0, at - 1));
      m &= m - 1;
    }
    if (n - i <= 16) return trim_back(value);
    i += 16;
  }
#endif
  for (; i < n; ++i) {
    const char c = p[i];
    if ((c == '#' || c == '/') && opens_comment(p, i, n)) return trim_back(value.substr(0, i - 1));
  }
  return trim_back(value);
}

inline std::string_view cut_comment(std::string_view value) noexcept {
  return cut_comment(value, value.data() + value.size());
}

}  // namespace kivo::text
