// The instruction set as names: the Op enum and the operand types of every
// opcode, both expanded from the one list in opcodes.def. The validator reads
// the types of the plain instructions from here instead of spelling them out,
// and translation and the interpreter use the same names (dispatch.hpp
// numbers them densely for the dispatch table).
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>

namespace kivo::wasm {

// The code of a binary opcode byte, or kPrefixed + sub-opcode for those
// written after the prefix byte kPrefixByte. The validator keeps these codes
// in the code it emits, except that it rewrites control flow: Br, BrIf,
// BrTable and Return move the branch values to their resolved height, Call
// names a defined function, CallIndirect a canonical type, Unreachable also
// stands for a call of an import (never linked), Select for both selects,
// and the constants of every type and the references become I32Const or
// I64Const (a slot holds the bits). The executed-only ops of opcodes.def
// (jumps, the fuel charge, fused forms) follow from kExecFirst on and have no
// binary form.
inline constexpr std::uint16_t kExecFirst = 0x200;
enum class Op : std::uint16_t {
#define WASM_OP(name, code, imm, in1, in2, out) name = code,
#include "opcodes.def"
#undef WASM_OP
  ExecBefore = kExecFirst - 1,
#define WASM_OP(name, code, imm, in1, in2, out)
#define WASM_EXEC_OP(name, weight) name,
#include "opcodes.def"
#undef WASM_EXEC_OP
#undef WASM_OP
  ExecEnd,  // one past the last
};

inline constexpr std::uint8_t kPrefixByte = 0xFC;
inline constexpr std::uint16_t kPrefixed = 0x100;

// What follows an opcode, and who types it (see opcodes.def). Illegal marks
// the codes that are no instruction.
enum class Immediates : std::uint8_t { Illegal, None, Mem0, Mem1, Mem2, Mem3, Own };

// Operand types as value type codes (ValType), 0 for none.
struct OpInfo {
  Immediates imm = Immediates::Illegal;
  std::uint8_t in1 = 0;
  std::uint8_t in2 = 0;
  std::uint8_t out = 0;
};

inline constexpr std::uint16_t kOpCodeEnd = 1 + std::max({
#define WASM_OP(name, code, imm, in1, in2, out) std::uint16_t{code},
#include "opcodes.def"
#undef WASM_OP
                                                });

inline constexpr auto kOpInfo = [] {
  std::array<OpInfo, kOpCodeEnd> t{};
  constexpr std::uint8_t Nil = 0, I32 = 0x7F, I64 = 0x7E, F32 = 0x7D, F64 = 0x7C;
  using enum Immediates;
#define WASM_OP(name, code, imm, in1, in2, out) t[code] = OpInfo{imm, in1, in2, out};
#include "opcodes.def"
#undef WASM_OP
  return t;
}();

// The entry of a code; codes past the table are Illegal.
inline constexpr OpInfo op_info(std::uint32_t code) noexcept {
  return code < kOpInfo.size() ? kOpInfo[code] : OpInfo{};
}

// Log2 of the natural alignment of a memory access.
inline constexpr std::uint8_t natural_align_log2(Immediates imm) noexcept {
  return static_cast<std::uint8_t>(static_cast<std::uint8_t>(imm) -
                                   static_cast<std::uint8_t>(Immediates::Mem0));
}

}  // namespace kivo::wasm
