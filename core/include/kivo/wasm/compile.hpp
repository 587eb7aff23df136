// Validation and translation: validate() type-checks every part of a decoded
// module and translates each function body once into the pre-decoded form
// the interpreter runs (branch targets resolved). The result is immutable
// and shared by every instance made from it.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "kivo/wasm/error.hpp"
#include "kivo/wasm/module.hpp"

namespace kivo::wasm {

struct CompiledModule;  // opaque; defined by the implementation

// Validates the module and translates the function bodies. Errors are
// Invalid (Malformed for bytes of a function body the decoder left to this
// step, Limit past a cap); errors inside a function body carry the offset.
std::expected<std::shared_ptr<const CompiledModule>, WasmError> validate(Module module);

// decode() followed by validate(): the error of the step that failed.
std::expected<std::shared_ptr<const CompiledModule>, WasmError> compile(std::span<const std::uint8_t> bytes);

// The decoded module behind a compiled one (exports, imports, types).
const Module& module_of(const CompiledModule& m) noexcept;

// An export of kind Func: its function index and type.
struct FuncRefInfo {
  std::uint32_t index = 0;
  const FuncType* type = nullptr;
};
std::optional<FuncRefInfo> find_export_func(const CompiledModule& m, std::string_view name);
std::optional<std::uint32_t> find_export(const CompiledModule& m, std::string_view name, ExternKind kind);

}  // namespace kivo::wasm
