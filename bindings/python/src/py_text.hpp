// str creation shared by every conversion: UTF-8 text into a new str, ASCII
// copied straight into a compact one, and a per-call cache of short strings.
#pragma once

#include "py_ref.hpp"

#include <array>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace kivo::py {

// A new str from UTF-8 text. Invalid sequences, which text from Python never
// has, are replaced rather than raised.
PyObject* text_to_py(std::string_view text);

inline bool is_ascii(const char* s, std::size_t n) noexcept {
  std::uint64_t acc = 0;
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t w;
    std::memcpy(&w, s + i, 8);
    acc |= w;
  }
  for (; i < n; ++i) acc |= static_cast<unsigned char>(s[i]);
  return (acc & 0x8080808080808080ull) == 0;
}

// Equality of two byte ranges of length n, inline for the short keys the
// cache holds: overlapping word loads instead of a library call.
inline bool same_bytes(const char* a, const char* b, std::size_t n) noexcept {
  if (n >= 8) {
    if (n > 16) return std::memcmp(a, b, n) == 0;
    std::uint64_t x0, y0, x1, y1;
    std::memcpy(&x0, a, 8);
    std::memcpy(&y0, b, 8);
    std::memcpy(&x1, a + n - 8, 8);
    std::memcpy(&y1, b + n - 8, 8);
    return ((x0 ^ y0) | (x1 ^ y1)) == 0;
  }
  if (n >= 4) {
    std::uint32_t x0, y0, x1, y1;
    std::memcpy(&x0, a, 4);
    std::memcpy(&y0, b, 4);
    std::memcpy(&x1, a + n - 4, 4);
    std::memcpy(&y1, b + n - 4, 4);
    return ((x0 ^ y0) | (x1 ^ y1)) == 0;
  }
  for (std::size_t i = 0; i < n; ++i) {
    if (a[i] != b[i]) return false;
  }
  return true;
}

inline PyObject* ascii_to_py(const char* s, std::size_t n) {
  PyObject* str = PyUnicode_New(static_cast<Py_ssize_t>(n), 127);
  if (str != nullptr && n > 0) std::memcpy(PyUnicode_1BYTE_DATA(str), s, n);
  return str;
}

// Per-call cache of short strings, for keys (lists of records repeat the
// same few, and a reused str also carries its computed hash into every dict
// insert) and for repeated short values. Direct-mapped; only ASCII text is
// cached, compared against the cached str's own bytes, so the cache never
// points into the source.
class KeyCache {
 public:
  KeyCache() = default;
  KeyCache(const KeyCache&) = delete;
  KeyCache& operator=(const KeyCache&) = delete;
  // Only the slots taken are visited: a small document fills a few dozen of
  // the 256, and the walk over all of them was 2.5 % of a 1 KB parse.
  ~KeyCache() {
    for (std::size_t i = 0; i < taken_; ++i) Py_DECREF(slots_[order_[i]]);
  }

  PyObject* get(std::string_view key) {
    if (key.size() > kMaxLen) return text_to_py(key);
    PyObject*& slot = slots_[slot_of(key)];
    // A hit needs no test for ASCII: the cached str is ASCII, and the text
    // matches its bytes.
    if (slot != nullptr && static_cast<std::size_t>(PyUnicode_GET_LENGTH(slot)) == key.size() &&
        same_bytes(reinterpret_cast<const char*>(PyUnicode_1BYTE_DATA(slot)), key.data(), key.size())) {
      return Py_NewRef(slot);
    }
    if (!is_ascii(key.data(), key.size())) return text_to_py(key);
    PyObject* fresh = ascii_to_py(key.data(), key.size());
    if (fresh == nullptr) return nullptr;
    if (slot == nullptr) order_[taken_++] = static_cast<std::uint8_t>(&slot - slots_.data());
    Py_XSETREF(slot, Py_NewRef(fresh));
    return fresh;
  }

 private:
  static constexpr std::size_t kSlots = 256;
  static constexpr std::size_t kMaxLen = 64;

  static std::size_t slot_of(std::string_view key) noexcept {
    const char* p = key.data();
    std::size_t n = key.size();
    std::uint64_t h = n * 0x9E3779B97F4A7C15ull;
    if (n >= 8) {
      std::uint64_t a, b;
      std::memcpy(&a, p, 8);
      std::memcpy(&b, p + n - 8, 8);
      h ^= a * 0xC2B2AE3D27D4EB4Full;
      h ^= (b ^ (b >> 23)) * 0x165667B19E3779F9ull;
    } else if (n >= 4) {
      std::uint32_t a, b;
      std::memcpy(&a, p, 4);
      std::memcpy(&b, p + n - 4, 4);
      h ^= ((std::uint64_t{a} << 32) | b) * 0xC2B2AE3D27D4EB4Full;
    } else {
      for (std::size_t i = 0; i < n; ++i) h = (h ^ static_cast<unsigned char>(p[i])) * 0x100000001B3ull;
    }
    h ^= h >> 31;
    h *= 0x9E3779B97F4A7C15ull;
    return static_cast<std::size_t>(h >> 56) & (kSlots - 1);
  }

  std::array<PyObject*, kSlots> slots_{};
  // The slots taken, in the order they were: each once, as a slot is never
  // emptied before the cache goes.
  std::array<std::uint8_t, kSlots> order_;
  std::size_t taken_ = 0;
};

}  // namespace kivo::py
