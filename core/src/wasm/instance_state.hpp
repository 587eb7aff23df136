// What an instance holds at run time, shared by instantiation and the
// interpreter loop.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "compiled.hpp"
#include "kivo/wasm/instance.hpp"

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
  std::uint8_t* mem = nullptr;  // calloc'ed, or mapped for the maximum size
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
  // Allocates mem_size bytes of zeroed memory (mem_max_pages set); false
  // when the host has none.
  bool allocate_memory();
};

// Runs defined function `func` (index among the defined functions) on the
// instance's stacks. `fuel` is spent as instructions execute.
std::expected<std::vector<Val>, WasmError> execute(Instance::State& st, std::uint32_t func,
                                                   std::span<const Val> args, std::uint64_t& fuel);

}  // namespace kivo::wasm
