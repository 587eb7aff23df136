// Why decode() or validate() refused a module. The message is the text
// callers show (the engine prefixes it with "WASM compile error: "); the kind
// and the offset are for callers that tell the cases apart.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace kivo::wasm {

struct WasmError {
  enum class Kind : std::uint8_t {
    Malformed,  // the bytes do not follow the binary format
    Invalid,    // well formed, but the module does not type-check or names what it lacks
    Limit,      // over a cap of this interpreter (limits.hpp)
  };
  Kind kind = Kind::Malformed;
  std::string message;
  // Byte offset in the module where the problem was found: set when the
  // error comes from reading bytes (the sections, a function body), unset
  // for checks of the module as a whole.
  std::optional<std::size_t> offset;

  friend bool operator==(const WasmError&, const WasmError&) = default;
};

}  // namespace kivo::wasm
