// Names of the instruction sets beyond the ones this interpreter runs, by
// their opcodes, for the refusal of a module that uses them.
#include "unsupported.hpp"

#include <cstdio>

namespace kivo::wasm {

namespace {

// The sub-opcode after a prefix byte (LEB128, at most 5 bytes for a u32);
// false when it is cut off or too long.
bool read_sub(const std::uint8_t* p, const std::uint8_t* end, std::uint32_t& out) noexcept {
  std::uint64_t v = 0;
  for (unsigned shift = 0; shift < 35 && p < end; shift += 7) {
    const std::uint8_t b = *p++;
    v |= std::uint64_t{b & 0x7Fu} << shift;
    if ((b & 0x80) == 0) {
      if (v > 0xFFFFFFFFu) return false;
      out = static_cast<std::uint32_t>(v);
      return true;
    }
  }
  return false;
}

bool is_prefix(std::uint8_t b) noexcept { return b == 0xFB || b == 0xFC || b == 0xFD || b == 0xFE; }

}  // namespace

std::string_view unsupported_feature(const std::uint8_t* at, const std::uint8_t* end) noexcept {
  if (at >= end) return {};
  switch (*at) {
    case 0xFD:
      return "SIMD";
    case 0xFE:
      return "threads";
    case 0xFB:
      return "garbage collection";
    case 0x12:  // return_call
    case 0x13:  // return_call_indirect
    case 0x15:  // return_call_ref
      return "tail calls";
    case 0x06:  // try
    case 0x07:  // catch
    case 0x08:  // throw
    case 0x09:  // rethrow
    case 0x0A:  // throw_ref
    case 0x18:  // delegate
    case 0x19:  // catch_all
    case 0x1F:  // try_table
      return "exception handling";
    case 0x14:  // call_ref
    case 0xD4:  // ref.as_non_null
    case 0xD5:  // br_on_null
    case 0xD6:  // br_on_non_null
      return "typed function references";
    case 0xD3:  // ref.eq
      return "garbage collection";
    case 0xFC: {
      std::uint32_t sub = 0;
      if (!read_sub(at + 1, end, sub)) return {};
      if (sub >= 0x13 && sub <= 0x16) return "wide arithmetic";  // i64.add128 ...
      return {};
    }
    default:
      return {};
  }
}

std::string illegal_opcode_message(const std::uint8_t* at, const std::uint8_t* end, std::size_t offset) {
  char buf[96];
  std::string msg = "illegal opcode";
  if (at < end) {
    std::snprintf(buf, sizeof buf, " 0x%02x", *at);
    msg += buf;
    std::uint32_t sub = 0;
    if (is_prefix(*at) && read_sub(at + 1, end, sub)) {
      std::snprintf(buf, sizeof buf, " 0x%02x", sub);
      msg += buf;
    }
  }
  msg += " at byte " + std::to_string(offset);
  if (const std::string_view feature = unsupported_feature(at, end); !feature.empty()) {
    msg += " (";
    msg += feature;
    msg += ", not supported)";
  }
  return msg;
}

}  // namespace kivo::wasm
