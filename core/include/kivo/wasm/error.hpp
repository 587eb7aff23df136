// Why the wasm layer refused or stopped: decode() or validate() refusing a
// module, Instance::create() refusing an instance, Instance::call() ending
// in a trap. The message is the text callers show (the engine prefixes it,
// e.g. "WASM compile error: ", "kivo_apply failed: "); the kind and the
// offset are for callers that tell the cases apart, which they do by kind,
// never by the text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace kivo::wasm {

struct WasmError {
  enum class Kind : std::uint8_t {
    // From decode(), validate() and compile():
    Malformed,  // the bytes do not follow the binary format
    // Well formed, but the module does not type-check or names what it
    // lacks; from create(), a module that imports anything; from call(), a
    // function index, export name or arguments that do not fit the module.
    Invalid,
    // Over a cap of this interpreter (limits.hpp): module sizes and counts
    // at compile(); memory pages and table elements at create(); fuel, call
    // depth and value stack while running (TRAP_OUT_OF_FUEL,
    // TRAP_CALL_STACK, TRAP_VALUE_STACK), set-up fuel at create() included.
    Limit,
    // From create() and call(): the module's own code or segments trapped
    // ("unreachable", "integer divide by zero", "out of bounds memory
    // access", ...).
    Trap,
    // From create() and call(): the installed Interrupt asked to stop
    // (TRAP_INTERRUPTED).
    Interrupted,
    // From create() and call(): the host could not allocate what the
    // instance or the call needs ("out of memory"); a later attempt may
    // succeed.
    OutOfMemory,
  };
  Kind kind = Kind::Malformed;
  std::string message;
  // Byte offset in the module where the problem was found: set when the
  // error comes from reading bytes (the sections, a function body), unset
  // for checks of the module as a whole and for errors of create() and call().
  std::optional<std::size_t> offset;

  friend bool operator==(const WasmError&, const WasmError&) = default;
};

}  // namespace kivo::wasm
