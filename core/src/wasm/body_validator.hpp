// The validation of one function body, called by the module validator once
// the module's index spaces are known.
#pragma once

#include <cstdint>
#include <optional>
#include <unordered_set>

#include "compiled.hpp"
#include "kivo/wasm/error.hpp"

namespace kivo::wasm {

// What a function body may refer to: the module being compiled.
struct ModuleContext {
  CompiledModule& cm;
  std::unordered_set<std::uint32_t> refs;  // functions named outside function bodies
};

// Type-checks the body `code` of function `func_index` (imports counted) and
// translates it into `out`. Gives the first error: Invalid at the offending
// instruction, Malformed where reading stopped, Limit past a cap.
std::optional<WasmError> validate_body(const ModuleContext& ctx, std::uint32_t func_index, const Code& code,
                                       CompiledFunc& out);

}  // namespace kivo::wasm
