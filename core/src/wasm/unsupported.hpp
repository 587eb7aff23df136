// The text of an opcode the interpreter refuses: the opcode in hex (a
// prefixed one with its sub-opcode), the byte offset in the module, and the
// feature it belongs to where it is one this interpreter leaves out. Real
// modules meet this when a compiler was told to use SIMD, tail calls,
// threads or exceptions; "illegal opcode" alone left their authors to guess.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kivo::wasm {

// The feature of the instruction starting at `at` (before `end`), or empty
// when it is no instruction of any known extension.
std::string_view unsupported_feature(const std::uint8_t* at, const std::uint8_t* end) noexcept;

// "illegal opcode 0xfd 0x0c at byte 1234 (SIMD, not supported)", the
// feature part left out when none is known. `offset` is where `at` lies in
// the module.
std::string illegal_opcode_message(const std::uint8_t* at, const std::uint8_t* end, std::size_t offset);

}  // namespace kivo::wasm
