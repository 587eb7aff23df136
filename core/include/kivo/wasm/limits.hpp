// The caps of the WebAssembly interpreter: every resource a module can ask
// for is bounded by one of these, and every cap is checked before the
// allocation or work it would drive. decode() and validate() refuse what
// exceeds a cap of the module's shape (WasmError::Kind::Limit);
// Instance::create() refuses what exceeds a cap of the instance, and a call
// that runs past the call depth or the value stack ends, with the same kind.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kivo::wasm {

// Linear memory: 1024 pages of 64 KiB = 64 MiB. A module declaring a larger
// minimum fails instantiation; memory.grow beyond it returns -1. Modules
// have one memory at most (validation refuses more), so this is also the
// memory of a whole instance. Programs compiled from C ask for a few MiB.
inline constexpr std::uint32_t MAX_MEMORY_PAGES = 1024;
// Elements per table (8 bytes each: 8 MiB at most). Larger minimums fail
// instantiation; table.grow beyond it returns -1.
inline constexpr std::uint32_t MAX_TABLE_SIZE = 1u << 20;
// Elements of all the tables of one instance together, also 8 MiB. A module
// may declare up to MAX_TABLES tables: 200 tables at MAX_TABLE_SIZE each took
// 1.6 GB per instance. Compiled C programs have one table of a few hundred
// or thousand entries. Declared minimums past it fail instantiation;
// table.grow past it returns -1.
inline constexpr std::uint32_t MAX_INSTANCE_TABLE_ELEMENTS = 1u << 20;
// Nested wasm calls. The interpreter does not recurse natively, so this is a
// sandbox cap, not a guard of the native stack.
inline constexpr std::uint32_t MAX_CALL_DEPTH = 2000;
// Value-stack slots (8 bytes each: 8 MiB), shared by locals and operands of
// all active frames.
inline constexpr std::uint32_t MAX_VALUE_STACK = 1u << 20;
// Locals of one function, parameters included.
inline constexpr std::uint32_t MAX_FUNCTION_LOCALS = 50000;
// Parameters or results of one function type. Validation work per call or
// block instruction grows with it, so it stays modest.
inline constexpr std::uint32_t MAX_FUNCTION_VALUES = 128;
// Nesting of blocks, loops and ifs within one function.
inline constexpr std::uint32_t MAX_BLOCK_DEPTH = 65536;
// Entries of the module's index spaces that are not bounded by their bytes.
inline constexpr std::uint32_t MAX_TABLES = 100000;
// A module larger than this is refused by decode().
inline constexpr std::size_t MAX_MODULE_BYTES = 64u << 20;

inline constexpr std::uint32_t PAGE_SIZE = 65536;

}  // namespace kivo::wasm
