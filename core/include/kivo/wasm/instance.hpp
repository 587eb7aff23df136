// Instances and execution. Instance::create() gives a compiled module its
// memory, tables and globals, copies the active segments in and runs the
// start function; no imports are offered. Instance::call() runs a function
// under fuel. Traps and refusals come back as a WasmError whose kind tells
// a trap of the module's code (Trap) from a cap of this interpreter (Limit:
// fuel, call depth, value stack, memory and table sizes), a stop asked for
// by the installed Interrupt (Interrupted), the host running out of memory
// (OutOfMemory) and a call or module that does not fit (Invalid); the
// message is the text shown to users. Every trap ends only the call, the
// instance stays usable.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kivo/wasm/compile.hpp"
#include "kivo/wasm/error.hpp"
#include "kivo/wasm/limits.hpp"
#include "kivo/wasm/module.hpp"

namespace kivo::wasm {

// ---- Fuel -------------------------------------------------------------------
//
// One unit of fuel pays for one executed instruction. Setting up an instance
// and growing it is work too, done afresh for every instance (marker modules
// get one per call), so it is paid from the same fuel, before it is done, at
// rates that match its cost in time to the interpreter's: a table element
// allocated and cleared costs TABLE_ELEMENT_FUEL; linear memory (declared at
// instantiation, or added by memory.grow) costs one unit per
// MEMORY_BYTES_PER_FUEL bytes; active data segments cost one unit per
// DATA_BYTES_PER_FUEL bytes copied. Measured against 10 million instructions
// of an endless loop (65 ms): a 1 Mi-element table took 1.9 ms, copying
// 1.9 MB of data 1.8 ms, and faulting in all 64 MiB of memory 70 ms; memory
// that is never touched costs next to nothing, but nothing tells it apart in
// advance. An instance at every cap thus costs about the default fuel of a
// marker call: 1 Mi for tables, 8 Mi for memory, up to 0.5 Mi for data.
// An instance made from a snapshot (snapshot.hpp) pays the same set-up and
// start-function fuel, though that work was done once for all of them, so
// that what a call may do does not depend on how its instance was made.
inline constexpr std::uint64_t TABLE_ELEMENT_FUEL = 1;
inline constexpr std::uint64_t MEMORY_BYTES_PER_FUEL = 8;
inline constexpr std::uint64_t DATA_BYTES_PER_FUEL = 4;

// One value crossing the host boundary. Numbers are kept as raw bits: i32 and
// f32 in the low 32 bits (upper bits zero), i64 and f64 in all 64. A
// reference is 0 when null; a non-null funcref is its function index + 1, a
// non-null externref is whatever non-zero payload the host passed in.
struct Val {
  ValType type = ValType::I32;
  std::uint64_t bits = 0;

  static Val i32(std::uint32_t v) { return {ValType::I32, v}; }
  friend bool operator==(const Val&, const Val&) = default;
};

// Messages of the caps (kind Limit) and of an interrupt (kind Interrupted);
// traps have fixed texts of their own ("unreachable", "integer divide by
// zero", "out of bounds memory access", ...).
inline constexpr std::string_view TRAP_OUT_OF_FUEL = "out of fuel";
inline constexpr std::string_view TRAP_CALL_STACK = "call stack exhausted";
inline constexpr std::string_view TRAP_VALUE_STACK = "call stack exhausted (value stack)";
inline constexpr std::string_view TRAP_INTERRUPTED = "interrupted";

class Instance {
 public:
  ~Instance();
  Instance(const Instance&) = delete;
  Instance& operator=(const Instance&) = delete;

  // Instantiates with no imports: a module that imports anything fails
  // (Invalid). Caps are checked (Limit) and the set-up work (memory, table
  // elements, active segments) is paid from `fuel` first, failing with
  // TRAP_OUT_OF_FUEL (Limit) when it does not fit; then memory and tables
  // are created, globals set, active segments copied in (a segment out of
  // bounds is a Trap), and the start function runs, paying from the rest
  // and failing as call() does. An allocation that fails gives "out of
  // memory" (OutOfMemory). When `fuel_left` is given it receives the fuel
  // that is left, whether creation succeeds or fails.
  static std::expected<std::unique_ptr<Instance>, WasmError> create(
      std::shared_ptr<const CompiledModule> module, std::uint64_t fuel, std::uint64_t* fuel_left = nullptr);

  // Calls function `index` with `args` (types must match its parameters).
  // Returns its results, or why it stopped: a Trap, a Limit, Interrupted,
  // OutOfMemory when the host cannot allocate what the call needs, Invalid
  // for an index or arguments that do not fit the function.
  std::expected<std::vector<Val>, WasmError> call(std::uint32_t index, std::span<const Val> args);
  // Calls an exported function by name (Invalid when there is none).
  std::expected<std::vector<Val>, WasmError> call(std::string_view export_name, std::span<const Val> args);

  std::uint64_t fuel() const noexcept { return fuel_; }
  void set_fuel(std::uint64_t fuel) noexcept { fuel_ = fuel; }

  // Linear memory 0 (empty when the module has none). The span is invalidated
  // by any call that may grow memory.
  std::span<std::uint8_t> memory() noexcept;
  bool has_memory() const noexcept;

  // The current value of an exported global.
  std::optional<Val> export_global(std::string_view name) const;

  struct State;  // implementation details

 private:
  friend class Snapshot;
  explicit Instance(std::shared_ptr<const CompiledModule> m);
  // The allocating part of create(), after the caps were checked and the
  // work paid; may throw std::bad_alloc.
  static std::expected<std::unique_ptr<Instance>, WasmError> instantiate(
      std::shared_ptr<const CompiledModule> module, std::uint64_t& fuel, std::uint64_t table_elements);
  std::shared_ptr<const CompiledModule> module_;
  std::uint64_t fuel_ = 0;
  std::unique_ptr<State> st_;
};

}  // namespace kivo::wasm
