// Instantiation: memory, tables, globals and segments of one instance. It is
// meant to be cheap, since callers may build a fresh instance per call:
// memory is zeroed by calloc or mapped as untouched zero pages, the stacks
// belong to the thread, and element references were evaluated at validation.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

#if defined(__unix__)
#include <sys/mman.h>
#endif

#include "instance_state.hpp"
#include "opcodes.hpp"
#include "traps.hpp"

namespace kivo::wasm {

namespace {

// Linear memory comes zeroed from one of two places. Small memories (the
// usual marker module) come from calloc, which is cheapest for them. Large
// ones are mapped at their maximum size up front: the kernel hands out zero
// pages only as they are touched, where calloc would clear the whole block
// whenever the allocator reuses heap memory for it. Bounds checks keep every
// access below mem_size, so the space past it is never touched.
constexpr std::uint64_t kCallocLimit = 256 * 1024;

std::uint8_t* map_zeroed(std::uint64_t bytes) {
#if defined(__unix__)
  void* p =
      ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  return p == MAP_FAILED ? nullptr : static_cast<std::uint8_t*>(p);
#else
  return static_cast<std::uint8_t*>(std::calloc(bytes, 1));
#endif
}

}  // namespace

Instance::State::~State() {
#if defined(__unix__)
  if (mem_mapped) {
    ::munmap(mem, mem_capacity);
    return;
  }
#endif
  std::free(mem);
}

bool Instance::State::allocate_memory() {
  if (mem_size <= kCallocLimit) {
    mem_capacity = mem_size;
    mem = static_cast<std::uint8_t*>(std::calloc(mem_size ? mem_size : 1, 1));
  } else {
    mem_capacity = std::uint64_t{mem_max_pages} * PAGE_SIZE;
    mem = map_zeroed(mem_capacity);
#if defined(__unix__)
    mem_mapped = mem != nullptr;
#endif
  }
  return mem != nullptr;
}

std::int32_t Instance::State::grow_memory(std::uint32_t pages) {
  const std::uint64_t old_pages = mem_size / PAGE_SIZE;
  const std::uint64_t new_pages = old_pages + pages;
  if (new_pages > mem_max_pages) return -1;
  const std::uint64_t new_size = new_pages * PAGE_SIZE;
  if (new_size > mem_capacity) {
    // Only calloc'ed memory gets here (a mapping covers the maximum). The
    // capacity doubles, so growing page by page copies each byte a bounded
    // number of times; the spare part of the block is zero.
    std::uint64_t cap = std::max<std::uint64_t>(new_size, mem_capacity * 2);
    cap = std::min<std::uint64_t>(cap, std::uint64_t{mem_max_pages} * PAGE_SIZE);
    auto* fresh = static_cast<std::uint8_t*>(std::calloc(cap, 1));
    if (!fresh) return -1;
    if (mem_size) std::memcpy(fresh, mem, mem_size);
    std::free(mem);
    mem = fresh;
    mem_capacity = cap;
  }
  mem_size = new_size;
  return static_cast<std::int32_t>(old_pages);
}

Instance::Instance(std::shared_ptr<const CompiledModule> m) : module_(std::move(m)) {}
Instance::~Instance() = default;

namespace {

using Kind = WasmError::Kind;

std::unexpected<WasmError> fail(Kind kind, std::string message) {
  return std::unexpected(WasmError{kind, std::move(message), std::nullopt});
}

std::uint64_t eval_const(const ConstExpr& e, const std::vector<std::uint64_t>& globals) {
  const ConstInstr& in = e[0];
  switch (static_cast<Op>(in.op)) {
    case Op::RefNull:
      return 0;
    case Op::RefFunc:
      return in.imm + 1;
    case Op::GlobalGet:
      return in.imm < globals.size() ? globals[in.imm] : 0;
    default:
      return in.imm;  // constants keep their bits
  }
}

}  // namespace

std::expected<std::unique_ptr<Instance>, WasmError> Instance::create(
    std::shared_ptr<const CompiledModule> module, std::uint64_t fuel, std::uint64_t* fuel_left) {
  // Whatever way creation ends, the caller learns what is left.
  struct Report {
    std::uint64_t* out;
    const std::uint64_t& fuel;
    ~Report() {
      if (out != nullptr) *out = fuel;
    }
  } report{fuel_left, fuel};
  if (!module) return fail(Kind::Invalid, "no module");
  const CompiledModule& cm = *module;
  const Module& m = cm.mod;
  if (!m.imports.empty()) {
    const Import& im = m.imports.front();
    return fail(Kind::Invalid, "unknown import: " + im.module + "." + im.name + " (no imports are provided)");
  }
  // Caps first, before anything is allocated.
  for (const Limits& l : cm.memory_types)
    if (l.min > MAX_MEMORY_PAGES)
      return fail(Kind::Limit, "memory of " + std::to_string(l.min) + " pages exceeds the limit of " +
                                   std::to_string(MAX_MEMORY_PAGES) + " pages");
  // At most MAX_TABLES tables of at most MAX_TABLE_SIZE each: the sum fits.
  std::uint64_t table_elements = 0;
  for (const TableType& t : cm.table_types) {
    if (t.limits.min > MAX_TABLE_SIZE)
      return fail(Kind::Limit, "table of " + std::to_string(t.limits.min) +
                                   " elements exceeds the limit of " + std::to_string(MAX_TABLE_SIZE));
    table_elements += t.limits.min;
  }
  if (table_elements > MAX_INSTANCE_TABLE_ELEMENTS)
    return fail(Kind::Limit, "tables of " + std::to_string(table_elements) +
                                 " elements in all exceed the limit of " +
                                 std::to_string(MAX_INSTANCE_TABLE_ELEMENTS));

  // Then the set-up work is paid for, also before it is done. Segments are
  // bounded by the module's bytes, memory and tables by the caps above.
  std::uint64_t cost = table_elements * TABLE_ELEMENT_FUEL;
  if (!cm.memory_types.empty())
    cost += std::uint64_t{cm.memory_types[0].min} * (PAGE_SIZE / MEMORY_BYTES_PER_FUEL);
  for (std::size_t i = 0; i < m.elems.size(); ++i)
    if (m.elems[i].mode == SegmentMode::Active) cost += cm.elem_refs[i].size() * TABLE_ELEMENT_FUEL;
  for (const DataSegment& d : m.datas)
    if (d.mode == SegmentMode::Active) cost += d.size / DATA_BYTES_PER_FUEL;
  if (cost > fuel) {
    fuel = 0;
    return std::unexpected(kOutOfFuel.error());
  }
  fuel -= cost;

  try {
    return instantiate(std::move(module), fuel, table_elements);
  } catch (const std::bad_alloc&) {
    return std::unexpected(kOutOfMemory.error());
  }
}

std::expected<std::unique_ptr<Instance>, WasmError> Instance::instantiate(
    std::shared_ptr<const CompiledModule> module, std::uint64_t& fuel, std::uint64_t table_elements) {
  const CompiledModule& cm = *module;
  const Module& m = cm.mod;
  std::unique_ptr<Instance> inst(new Instance(std::move(module)));
  inst->fuel_ = fuel;
  inst->st_ = std::make_unique<State>();
  State& st = *inst->st_;
  st.cm = &cm;

  if (!cm.memory_types.empty()) {
    const Limits& l = cm.memory_types[0];
    st.has_mem = true;
    st.mem_max_pages = l.max ? std::min(*l.max, MAX_MEMORY_PAGES) : MAX_MEMORY_PAGES;
    st.mem_size = static_cast<std::uint64_t>(l.min) * PAGE_SIZE;
    if (!st.allocate_memory()) return std::unexpected(kOutOfMemory.error());
  }
  st.table_elements = table_elements;
  st.tables.resize(cm.table_types.size());
  for (std::size_t i = 0; i < cm.table_types.size(); ++i) {
    const Limits& l = cm.table_types[i].limits;
    st.tables[i].elems.assign(l.min, 0);
    st.tables[i].max = l.max ? std::min(*l.max, MAX_TABLE_SIZE) : MAX_TABLE_SIZE;
  }
  st.globals.reserve(m.globals.size());
  for (const Global& g : m.globals) st.globals.push_back(eval_const(g.init, st.globals));
  st.elem_dropped.assign(m.elems.size(), 0);
  st.data_dropped.assign(m.datas.size(), 0);

  // Active segments in order: each is copied and then dropped; declarative
  // segments are dropped without effect.
  for (std::size_t i = 0; i < m.elems.size(); ++i) {
    const ElemSegment& s = m.elems[i];
    if (s.mode == SegmentMode::Passive) continue;
    st.elem_dropped[i] = 1;
    if (s.mode != SegmentMode::Active) continue;
    const std::uint64_t offset = static_cast<std::uint32_t>(eval_const(s.offset, st.globals));
    const auto& refs = cm.elem_refs[i];
    auto& elems = st.tables[s.table].elems;
    if (offset + refs.size() > elems.size()) return std::unexpected(kTableBounds.error());
    std::copy(refs.begin(), refs.end(), elems.begin() + static_cast<std::ptrdiff_t>(offset));
  }
  for (std::size_t i = 0; i < m.datas.size(); ++i) {
    const DataSegment& d = m.datas[i];
    if (d.mode != SegmentMode::Active) continue;
    st.data_dropped[i] = 1;
    const std::uint64_t offset = static_cast<std::uint32_t>(eval_const(d.offset, st.globals));
    if (offset + d.size > st.mem_size) return std::unexpected(kMemoryBounds.error());
    if (d.size) std::memcpy(st.mem + offset, m.bytes.data() + d.begin, d.size);
  }
  if (m.start) {
    auto r = inst->call(*m.start, {});
    fuel = inst->fuel_;
    if (!r) return std::unexpected(std::move(r.error()));
  }
  return inst;
}

std::expected<std::vector<Val>, WasmError> Instance::call(std::uint32_t index, std::span<const Val> args) {
  const CompiledModule& cm = *module_;
  if (index >= cm.func_types.size()) return fail(Kind::Invalid, "unknown function");
  if (index < cm.imported_funcs) return fail(Kind::Invalid, "function is imported");
  const FuncType& ft = cm.mod.types[cm.func_types[index]];
  if (args.size() != ft.params.size()) return fail(Kind::Invalid, "wrong number of arguments");
  for (std::size_t i = 0; i < args.size(); ++i)
    if (args[i].type != ft.params[i]) return fail(Kind::Invalid, "argument type mismatch");
  // The stacks of a thread's first call, a table growing, the results: an
  // allocation the host cannot make ends the call, not the caller.
  try {
    return execute(*st_, index - cm.imported_funcs, args, fuel_);
  } catch (const std::bad_alloc&) {
    return std::unexpected(kOutOfMemory.error());
  }
}

std::expected<std::vector<Val>, WasmError> Instance::call(std::string_view export_name,
                                                          std::span<const Val> args) {
  auto idx = find_export(*module_, export_name, ExternKind::Func);
  if (!idx) return fail(Kind::Invalid, "unknown export: " + std::string(export_name));
  return call(*idx, args);
}

std::span<std::uint8_t> Instance::memory() noexcept {
  return {st_->mem, static_cast<std::size_t>(st_->mem_size)};
}

bool Instance::has_memory() const noexcept { return st_->has_mem; }

std::optional<Val> Instance::export_global(std::string_view name) const {
  auto idx = find_export(*module_, name, ExternKind::Global);
  if (!idx || *idx >= st_->globals.size()) return std::nullopt;
  const ValType t = module_->global_types[*idx].type;
  std::uint64_t bits = st_->globals[*idx];
  if (t == ValType::I32 || t == ValType::F32) bits &= 0xFFFFFFFFu;
  return Val{t, bits};
}

}  // namespace kivo::wasm
