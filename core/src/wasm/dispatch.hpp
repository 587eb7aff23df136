// The executed ops as a dense range: Handler numbers every op of
// opcodes.def (binary opcodes first, then the executed-only ones) in list
// order, so the interpreter dispatches through one table of that size.
// Translation stamps each instruction with its handler and reads the weight
// of an op (how many validated instructions it stands for) from here.
#pragma once

#include <array>
#include <cstdint>

#include "opcodes.hpp"

namespace kivo::wasm {

enum class Handler : std::uint16_t {
#define WASM_OP(name, code, imm, in1, in2, out) name,
#define WASM_EXEC_OP(name, weight) name,
#include "opcodes.def"
#undef WASM_EXEC_OP
#undef WASM_OP
  Count,
};

inline constexpr std::size_t kHandlerCount = static_cast<std::size_t>(Handler::Count);

// Instructions of the validated code each handler stands for.
inline constexpr std::array<std::uint8_t, kHandlerCount> kWeight = {
#define WASM_OP(name, code, imm, in1, in2, out) 1,
#define WASM_EXEC_OP(name, weight) weight,
#include "opcodes.def"
#undef WASM_EXEC_OP
#undef WASM_OP
};

inline constexpr auto kHandlerOf = [] {
  std::array<Handler, static_cast<std::size_t>(Op::ExecEnd)> t{};
  for (auto& h : t) h = Handler::Count;  // no instruction
#define WASM_OP(name, code, imm, in1, in2, out) t[static_cast<std::size_t>(Op::name)] = Handler::name;
#define WASM_EXEC_OP(name, weight) t[static_cast<std::size_t>(Op::name)] = Handler::name;
#include "opcodes.def"
#undef WASM_EXEC_OP
#undef WASM_OP
  return t;
}();

// The handler of an op; Handler::Count for a code that is no op.
inline constexpr Handler handler_of(Op op) noexcept {
  const auto i = static_cast<std::size_t>(op);
  return i < kHandlerOf.size() ? kHandlerOf[i] : Handler::Count;
}

inline constexpr std::uint8_t weight_of(Handler h) noexcept {
  return static_cast<std::size_t>(h) < kHandlerCount ? kWeight[static_cast<std::size_t>(h)] : 1;
}

}  // namespace kivo::wasm
