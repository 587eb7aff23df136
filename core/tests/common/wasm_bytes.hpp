// Writing WebAssembly binaries by hand in tests: LEB128 numbers and sections.
#pragma once

#include <cstdint>
#include <vector>

namespace kivo::test {

using Bytes = std::vector<std::uint8_t>;

inline void put_leb(Bytes& out, std::uint32_t n) {
  do {
    const std::uint8_t b = n & 0x7F;
    n >>= 7;
    out.push_back(n ? (b | 0x80) : b);
  } while (n);
}

inline void put_section(Bytes& out, std::uint8_t id, const Bytes& payload) {
  out.push_back(id);
  put_leb(out, static_cast<std::uint32_t>(payload.size()));
  out.insert(out.end(), payload.begin(), payload.end());
}

}  // namespace kivo::test
