// Unicode white space over raw UTF-8 bytes, shared by the caster, the line
// parser, the formatter, the engine, KIVOL and the bindings. Works on bytes
// that may not be valid UTF-8: anything that is not the exact encoding of a
// white-space character counts as non-space, so hostile input can never make
// a scan step outside its range.
#pragma once

#include <cstddef>
#include <string_view>

namespace kivo {

inline bool is_ascii_space(unsigned char c) noexcept { return c == ' ' || (c >= 0x09 && c <= 0x0D); }

inline bool is_continuation(unsigned char c) noexcept { return (c & 0xC0) == 0x80; }

// Bytes of the white-space character that starts at p (n bytes available), or 0.
// Covers U+0009-000D, U+0020, U+0085, U+00A0, U+1680, U+2000-200A, U+2028,
// U+2029, U+202F, U+205F and U+3000.
inline std::size_t space_len_front(const unsigned char* p, std::size_t n) noexcept {
  unsigned char c = p[0];
  if (c < 0x80) return is_ascii_space(c) ? 1 : 0;
  if (c == 0xC2) return (n >= 2 && (p[1] == 0x85 || p[1] == 0xA0)) ? 2 : 0;
  if (n < 3) return 0;
  if (c == 0xE1) return (p[1] == 0x9A && p[2] == 0x80) ? 3 : 0;
  if (c == 0xE2) {
    if (p[1] == 0x80) {
      unsigned char d = p[2];
      return ((d >= 0x80 && d <= 0x8A) || d == 0xA8 || d == 0xA9 || d == 0xAF) ? 3 : 0;
    }
    return (p[1] == 0x81 && p[2] == 0x9F) ? 3 : 0;
  }
  if (c == 0xE3) return (p[1] == 0x80 && p[2] == 0x80) ? 3 : 0;
  return 0;
}

// Bytes of the white-space character that ends just before p + n, or 0.
inline std::size_t space_len_back(const unsigned char* p, std::size_t n) noexcept {
  unsigned char c = p[n - 1];
  if (c < 0x80) return is_ascii_space(c) ? 1 : 0;
  if (!is_continuation(c)) return 0;
  if (n >= 2 && p[n - 2] == 0xC2) return (c == 0x85 || c == 0xA0) ? 2 : 0;
  if (n >= 3) return space_len_front(p + n - 3, 3) == 3 ? 3 : 0;
  return 0;
}

// Number of bytes of leading white space.
inline std::size_t leading_space(std::string_view s) noexcept {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  std::size_t i = 0;
  while (i < n && p[i] == ' ') ++i;
  // Most lines end their indentation at a printable ASCII byte.
  if (i == n || (p[i] > ' ' && p[i] < 0x80)) return i;
  while (i < n) {
    unsigned char c = p[i];
    if (c == ' ' || c == '\t') {
      ++i;
      continue;
    }
    std::size_t l = space_len_front(p + i, n - i);
    if (l == 0) break;
    i += l;
  }
  return i;
}

inline std::string_view trim_front(std::string_view s) noexcept { return s.substr(leading_space(s)); }

inline std::string_view trim_back(std::string_view s) noexcept {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  std::size_t n = s.size();
  if (n > 0 && p[n - 1] > ' ' && p[n - 1] < 0x80) return s;
  while (n > 0) {
    std::size_t l = space_len_back(p, n);
    if (l == 0) break;
    n -= l;
  }
  return s.substr(0, n);
}

inline std::string_view trim(std::string_view s) noexcept { return trim_back(trim_front(s)); }

// Largest cut <= limit (limit < s.size()) that does not split a UTF-8
// character. Steps back over at most three continuation bytes, which is all
// valid text can have; in invalid text the cut stays near the limit.
inline std::size_t char_boundary(std::string_view s, std::size_t limit) noexcept {
  std::size_t n = limit;
  for (int k = 0; k < 3 && n > 0 && is_continuation(static_cast<unsigned char>(s[n])); ++k) --n;
  return n;
}

}  // namespace kivo
