// The fixed ways a run ends early, each a text with the kind of WasmError
// it becomes. The interpreter loop carries a pointer to one of these and
// builds the error only once it has left the loop, so the kind costs the
// loop nothing: a trap site stores one pointer, as it stored the text before.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "kivo/wasm/error.hpp"
#include "kivo/wasm/instance.hpp"

namespace kivo::wasm {

struct TrapCode {
  WasmError::Kind kind;
  std::string_view text;

  WasmError error() const { return WasmError{kind, std::string(text), std::nullopt}; }
};

inline constexpr TrapCode kOutOfFuel{WasmError::Kind::Limit, TRAP_OUT_OF_FUEL};
inline constexpr TrapCode kCallStack{WasmError::Kind::Limit, TRAP_CALL_STACK};
inline constexpr TrapCode kValueStack{WasmError::Kind::Limit, TRAP_VALUE_STACK};
inline constexpr TrapCode kInterrupted{WasmError::Kind::Interrupted, TRAP_INTERRUPTED};
inline constexpr TrapCode kOutOfMemory{WasmError::Kind::OutOfMemory, "out of memory"};

inline constexpr TrapCode kUnreachable{WasmError::Kind::Trap, "unreachable"};
inline constexpr TrapCode kMemoryBounds{WasmError::Kind::Trap, "out of bounds memory access"};
inline constexpr TrapCode kTableBounds{WasmError::Kind::Trap, "out of bounds table access"};
inline constexpr TrapCode kUndefinedElement{WasmError::Kind::Trap, "undefined element"};
inline constexpr TrapCode kUninitializedElement{WasmError::Kind::Trap, "uninitialized element"};
inline constexpr TrapCode kIndirectCallType{WasmError::Kind::Trap, "indirect call type mismatch"};
inline constexpr TrapCode kDivideByZero{WasmError::Kind::Trap, "integer divide by zero"};
inline constexpr TrapCode kIntegerOverflow{WasmError::Kind::Trap, "integer overflow"};
inline constexpr TrapCode kInvalidConversion{WasmError::Kind::Trap, "invalid conversion to integer"};
// Code the validator let through but the loop does not know: a fault of
// this interpreter, reported as a trap so it ends only the call.
inline constexpr TrapCode kUnknownInstruction{WasmError::Kind::Trap, "internal error: unknown instruction"};

}  // namespace kivo::wasm
