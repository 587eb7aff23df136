// Bounds-checked reading of module bytes, shared by the decoder (sections)
// and the validator (function bodies).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "kivo/wasm/error.hpp"

namespace kivo::wasm {

// Unaligned little-endian load.
template <class T>
inline T load_le(const std::uint8_t* p) noexcept {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// Reads LEB128 and bytes with bounds checks; the first failure sticks, with
// the position it was found at.
struct Reader {
  const std::uint8_t* p;
  const std::uint8_t* end;
  std::string err;
  const std::uint8_t* err_at = nullptr;
  WasmError::Kind err_kind = WasmError::Kind::Malformed;

  bool ok() const noexcept { return err.empty(); }
  bool at_end() const noexcept { return p >= end; }
  std::size_t left() const noexcept { return static_cast<std::size_t>(end - p); }
  void fail(std::string msg, WasmError::Kind kind = WasmError::Kind::Malformed) {
    if (err.empty()) {
      err = std::move(msg);
      err_at = p;
      err_kind = kind;
    }
    p = end;
  }
  // Takes over the first failure of a nested reader.
  void fail_as(const Reader& inner) {
    if (err.empty()) {
      err = inner.err;
      err_at = inner.err_at;
      err_kind = inner.err_kind;
    }
    p = end;
  }
  std::uint8_t byte() {
    if (p >= end) {
      fail("unexpected end");
      return 0;
    }
    return *p++;
  }
  std::uint64_t uleb(unsigned bits);
  std::int64_t sleb(unsigned bits);
  std::uint32_t u32() { return static_cast<std::uint32_t>(uleb(32)); }

  // The failure as an error, offsets counted from `base`.
  WasmError error(const std::uint8_t* base) const {
    return WasmError{err_kind, err, static_cast<std::size_t>(err_at - base)};
  }
};

}  // namespace kivo::wasm
