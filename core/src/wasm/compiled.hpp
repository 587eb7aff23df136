// The validated module in the form the interpreter runs: made by the
// validator, read by instantiation and the interpreter loop.
#pragma once

#include <cstdint>
#include <vector>

#include "kivo/wasm/module.hpp"
#include "dispatch.hpp"
#include "opcodes.hpp"

namespace kivo::wasm {

// One pre-decoded instruction (opcodes.hpp says which ops the validator
// emits and what became of control flow; opcodes.def the executed-only ops).
// `h` is the op's handler, stamped by translation for the dispatch table.
struct Ins {
  Op op;
  Handler h = Handler::Count;
  std::uint32_t a = 0;  // index, offset, branch target
  std::uint64_t b = 0;  // constant bits, or packed height/arity of a branch
};
// Immediates by op:
//   Jump, JumpIfZero, JumpIfNonZero  a = target pc; in the translated code
//               also b >> 32 = the cost of the block at the target
//   Br, BrIf    keep arity (b >> 32) top values at fp + height (b low 32), pc = a
//   BrTable     pop i32 index; targets at the function's br_table[a .. a + b]
//   Return      a = arity: results to fp[0..), pop frame
//   Call        a = defined function;  CallIndirect  a = canonical type id, b = table
//   TableInit   a = elem, b = table;   TableCopy  a = dst, b = src
//   memory access  a = offset;  constants  b = bits;  variables, tables, segments  a = index
//   Charge      a = fuel for the block it starts, b = the block's first pc in `exact`

struct BrTarget {
  std::uint32_t pc;
  std::uint32_t height;
  std::uint32_t arity;
};

struct CompiledFunc {
  std::uint32_t type = 0;  // type index
  std::uint32_t nparams = 0;
  std::uint32_t nresults = 0;
  std::uint32_t nlocals = 0;     // parameters included
  std::uint32_t max_height = 0;  // slots above the frame base: locals + deepest operand stack
  // What runs: the validated code cut into blocks that each start with a
  // Charge, common sequences fused (translate.hpp). Branch targets, also
  // those of br_table, are pcs of `code`.
  std::vector<Ins> code;
  // The validated code one instruction per op, run while a block's fuel
  // does not cover the whole block (its branch targets are never taken).
  std::vector<Ins> exact;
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
};

}  // namespace kivo::wasm
