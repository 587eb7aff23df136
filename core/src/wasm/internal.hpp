// Shared by the validator (which produces the pre-decoded code), the
// instantiation and the interpreter loop.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "kivo/wasm/wasm.hpp"

namespace kivo::wasm {

// One pre-decoded instruction. Numeric, memory, variable and reference
// instructions keep their binary opcode (prefix 0xFC ops become 0x100 + sub);
// control flow is rewritten into the ops below, with absolute targets.
struct Ins {
  std::uint16_t op;
  std::uint32_t a;  // index, offset, branch target
  std::uint64_t b;  // constant bits, or packed height/arity of a branch
};

namespace op {
enum : std::uint16_t {
  // Rewritten control flow.
  Jump = 0x200,        // pc = a
  JumpIfZero = 0x201,  // pop i32; if zero pc = a
  JumpIfNonZero = 0x202,
  Br = 0x203,          // keep arity (b>>32) top values at fp + height (b low), pc = a
  BrIf = 0x204,        // pop i32; if non-zero do Br
  BrTable = 0x205,     // pop i32 index; targets at function's br_table[a .. a+b]
  Return = 0x206,      // results to fp[0..), pop frame
  CallIndirect = 0x207,  // a = canonical type id, b = table
  Call = 0x208,
  Select = 0x209,
  Trap = 0x20A,        // unreachable
  MemoryInit = 0x108,
  DataDrop = 0x109,
  MemoryCopy = 0x10A,
  MemoryFill = 0x10B,
  TableInit = 0x10C,   // a = elem, b = table
  ElemDrop = 0x10D,
  TableCopy = 0x10E,   // a = dst, b = src
  TableGrow = 0x10F,
  TableSize = 0x110,
  TableFill = 0x111,
};
}  // namespace op

struct BrTarget {
  std::uint32_t pc;
  std::uint32_t height;
  std::uint32_t arity;
};

struct CompiledFunc {
  std::uint32_t type = 0;     // type index
  std::uint32_t nparams = 0;
  std::uint32_t nresults = 0;
  std::uint32_t nlocals = 0;  // parameters included
  std::uint32_t max_height = 0;  // slots above the frame base: locals + deepest operand stack
  std::vector<Ins> code;
  std::vector<BrTarget> br_table;
};

struct CompiledModule {
  Module mod;
  std::vector<std::uint32_t> type_canon;  // type index -> first structurally equal type index
  std::vector<CompiledFunc> funcs;        // defined functions (no imports reach execution)
  std::vector<std::uint32_t> func_types;  // all functions: imported then defined
  std::vector<GlobalType> global_types;   // imported then defined
  std::vector<TableType> table_types;
  std::vector<Limits> memory_types;
  // Element segment items evaluated once: references are constants when
  // nothing is imported (0 = null, function index + 1 otherwise).
  std::vector<std::vector<std::uint64_t>> elem_refs;
  std::uint32_t imported_funcs = 0;
  std::uint32_t imported_globals = 0;
  std::uint32_t imported_tables = 0;
  std::uint32_t imported_memories = 0;
};

// Little helpers for unaligned little-endian access.
template <class T>
inline T load_le(const std::uint8_t* p) noexcept {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
template <class T>
inline void store_le(std::uint8_t* p, T v) noexcept {
  std::memcpy(p, &v, sizeof v);
}

// Reads LEB128 and bytes with bounds checks; the first failure sticks.
struct Reader {
  const std::uint8_t* p;
  const std::uint8_t* end;
  std::string err;

  bool ok() const noexcept { return err.empty(); }
  bool at_end() const noexcept { return p >= end; }
  std::size_t left() const noexcept { return static_cast<std::size_t>(end - p); }
  void fail(std::string msg) {
    if (err.empty()) err = std::move(msg);
    p = end;
  }
  std::uint8_t byte() {
    if (p >= end) {
      fail("unexpected end");
      return 0;
    }
    return *p++;
  }
  std::uint64_t uleb(unsigned bits);
  std::int64_t sleb(unsigned bits);
  std::uint32_t u32() { return static_cast<std::uint32_t>(uleb(32)); }
};

}  // namespace kivo::wasm

namespace kivo::wasm {

struct Frame {
  const Ins* ret;
  std::uint64_t* fp;
  const CompiledFunc* fn;
};

struct Table {
  std::vector<std::uint64_t> elems;
  std::uint32_t max;  // declared maximum, capped by MAX_TABLE_SIZE
};

struct Instance::State {
  const CompiledModule* cm = nullptr;
  std::uint8_t* mem = nullptr;     // calloc'ed, or mapped for the maximum size
  bool mem_mapped = false;
  std::uint64_t mem_size = 0;      // bytes
  std::uint64_t mem_capacity = 0;  // bytes allocated, all zero and untouched past mem_size
  std::uint32_t mem_max_pages = 0;
  bool has_mem = false;
  std::vector<Table> tables;
  std::uint64_t table_elements = 0;  // of all tables, at most MAX_INSTANCE_TABLE_ELEMENTS
  std::vector<std::uint64_t> globals;
  std::vector<std::uint8_t> elem_dropped;
  std::vector<std::uint8_t> data_dropped;

  State() = default;
  State(const State&) = delete;
  State& operator=(const State&) = delete;
  ~State();

  // memory.grow: the old size in pages, or -1 past the maximum.
  std::int32_t grow_memory(std::uint32_t pages);
};

// Runs defined function `func` (index among the defined functions) on the
// instance's stacks. `fuel` is spent as instructions execute.
std::expected<std::vector<Val>, std::string> execute(Instance::State& st, std::uint32_t func,
                                                     std::span<const Val> args, std::uint64_t& fuel);

}  // namespace kivo::wasm
