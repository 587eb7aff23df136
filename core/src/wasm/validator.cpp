// Validator: checks every part of a decoded module (types, imports, limits,
// constant expressions, exports, segments), evaluates the element segments
// once, and has each function body validated and translated
// (body_validator.cpp).
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "body_validator.hpp"
#include "compiled.hpp"
#include "kivo/wasm/compile.hpp"
#include "opcodes.hpp"

namespace kivo::wasm {

namespace {

using Kind = WasmError::Kind;

// An empty result means the limits fit. The bound is checked before the order, so a minimum above
// the bound reports `what` even when the maximum is smaller. With bound 65536, min 70000 gives the
// memory-size text.
std::string check_limits(const Limits& l, std::uint64_t bound, const char* what) {
  if (l.min > bound || (l.max && *l.max > bound)) return std::string(what);
  if (l.max && l.min > *l.max) return "size minimum must not be greater than maximum";
  return {};
}

// Type of a constant expression, or an error.
std::string check_const(const ModuleContext& ctx, const ConstExpr& e, ValType want) {
  const CompiledModule& cm = ctx.cm;
  // Exactly one instruction is accepted, so an empty or longer expression fails here. Later code
  // may therefore read e[0] of any checked expression.
  if (e.size() != 1) return "type mismatch: constant expression must give one value";
  const ConstInstr& in = e[0];
  ValType t;
  switch (static_cast<Op>(in.op)) {
    case Op::I32Const:
      t = ValType::I32;
      break;
    case Op::I64Const:
      t = ValType::I64;
      break;
    case Op::F32Const:
      t = ValType::F32;
      break;
    case Op::F64Const:
      t = ValType::F64;
      break;
    case Op::RefNull:
      // The immediate of ref.null is taken as the reference type itself.
      t = static_cast<ValType>(in.imm);
      break;
    case Op::RefFunc:
      // func_types holds imported then defined functions, all pushed before any check_const call,
      // so any function index of the module passes.
      if (in.imm >= cm.func_types.size()) return "unknown function";
      t = ValType::FuncRef;
      break;
    case Op::GlobalGet:
      // Only imported globals are initialised before the module's own.
      if (in.imm >= cm.imported_globals) return "unknown global";
      // A mutable global's value can change, so reading it is no constant.
      if (cm.global_types[in.imm].mut) return "constant expression required";
      t = cm.global_types[in.imm].type;
      break;
    default:
      return "constant expression required";
  }
  // Types must match exactly, with no subtyping.
  if (t != want) return "type mismatch";
  return {};
}

void collect_refs(ModuleContext& ctx, const ConstExpr& e) {
  // Every ref.func index reached from module-level expressions goes into ctx.refs, which
  // validate_body receives through ctx.
  for (const ConstInstr& in : e)
    if (static_cast<Op>(in.op) == Op::RefFunc) ctx.refs.insert(static_cast<std::uint32_t>(in.imm));
}

}  // namespace

std::expected<std::shared_ptr<const CompiledModule>, WasmError> validate(Module module) {
  auto cm = std::make_shared<CompiledModule>();
  cm->mod = std::move(module);
  // m refers into cm, so it stays valid for as long as cm lives.
  const Module& m = cm->mod;
  // Checks of the module's parts: no one offset to point at.
  auto fail = [](std::string msg, Kind kind = Kind::Invalid) {
    return std::unexpected(WasmError{kind, std::move(msg), {}});
  };

  // Types: canonical ids make call_indirect's check a single compare.
  for (const FuncType& t : m.types)
    if (t.params.size() > MAX_FUNCTION_VALUES || t.results.size() > MAX_FUNCTION_VALUES)
      return fail("function type has too many parameters or results", Kind::Limit);
  // Each type maps to the first index with the same parameter and result list, because emplace
  // keeps an existing entry. With types 0 and 2 both (i32) -> i32, type_canon[2] is 0.
  cm->type_canon.resize(m.types.size());
  {
    std::unordered_map<std::string, std::uint32_t> seen;
    for (std::size_t i = 0; i < m.types.size(); ++i) {
      std::string key;
      for (ValType v : m.types[i].params) key.push_back(static_cast<char>(v));
      key.push_back('|');
      for (ValType v : m.types[i].results) key.push_back(static_cast<char>(v));
      auto [it, inserted] = seen.emplace(std::move(key), static_cast<std::uint32_t>(i));
      cm->type_canon[i] = it->second;
    }
  }

  // Imports are pushed first, so in each index space imported entries come before the module's
  // own.
  for (const Import& im : m.imports) {
    switch (im.kind) {
      case ExternKind::Func:
        if (im.func_type >= m.types.size()) return fail("unknown type");
        cm->func_types.push_back(im.func_type);
        ++cm->imported_funcs;
        break;
      case ExternKind::Table:
        if (auto e = check_limits(im.table.limits, 0xFFFFFFFFull, "table size"); !e.empty()) return fail(e);
        cm->table_types.push_back(im.table);
        break;
      case ExternKind::Memory:
        if (auto e = check_limits(im.memory, 65536, "memory size must be at most 65536 pages (4GiB)");
            !e.empty())
          return fail(e);
        cm->memory_types.push_back(im.memory);
        break;
      case ExternKind::Global:
        cm->global_types.push_back(im.global);
        ++cm->imported_globals;
        break;
    }
  }
  for (std::uint32_t t : m.funcs) {
    if (t >= m.types.size()) return fail("unknown type");
    cm->func_types.push_back(t);
  }
  // Counted over imported and own tables before any own table is pushed.
  if (m.tables.size() + cm->table_types.size() > MAX_TABLES) return fail("too many tables", Kind::Limit);
  for (const TableType& t : m.tables) {
    if (auto e = check_limits(t.limits, 0xFFFFFFFFull, "table size"); !e.empty()) return fail(e);
    cm->table_types.push_back(t);
  }
  for (const Limits& l : m.memories) {
    if (auto e = check_limits(l, 65536, "memory size must be at most 65536 pages (4GiB)"); !e.empty())
      return fail(e);
    cm->memory_types.push_back(l);
  }
  // Imported and own memories are counted together.
  if (cm->memory_types.size() > 1) return fail("multiple memories");
  for (const Global& g : m.globals) cm->global_types.push_back(g.type);

  // Built only after every index space is filled, so check_const sees all functions and globals.
  ModuleContext ctx{*cm, {}};
  for (const Global& g : m.globals) collect_refs(ctx, g.init);
  for (const ElemSegment& s : m.elems) {
    collect_refs(ctx, s.offset);
    for (const ConstExpr& e : s.items) collect_refs(ctx, e);
  }
  for (const DataSegment& d : m.datas) collect_refs(ctx, d.offset);
  for (const Export& e : m.exports)
    if (e.kind == ExternKind::Func) ctx.refs.insert(e.index);

  // Global initialisers see the imported globals only.
  for (const Global& g : m.globals)
    if (auto e = check_const(ctx, g.init, g.type.type); !e.empty()) return fail(e);

  // Views into the export names in m, which cm owns for the whole validation.
  std::unordered_set<std::string_view> export_names;
  for (const Export& e : m.exports) {
    if (!export_names.insert(e.name).second) return fail("duplicate export name");
    switch (e.kind) {
      case ExternKind::Func:
        if (e.index >= cm->func_types.size()) return fail("unknown function");
        break;
      case ExternKind::Table:
        if (e.index >= cm->table_types.size()) return fail("unknown table");
        break;
      case ExternKind::Memory:
        if (e.index >= cm->memory_types.size()) return fail("unknown memory");
        break;
      case ExternKind::Global:
        if (e.index >= cm->global_types.size()) return fail("unknown global");
        break;
    }
  }
  if (m.start) {
    if (*m.start >= cm->func_types.size()) return fail("unknown function");
    const FuncType& ft = m.types[cm->func_types[*m.start]];
    if (!ft.params.empty() || !ft.results.empty()) return fail("start function must have type [] -> []");
  }
  for (const ElemSegment& s : m.elems) {
    // Items are checked against the segment type in every mode, but the table and offset only for
    // active segments.
    for (const ConstExpr& e : s.items)
      if (auto err = check_const(ctx, e, s.type); !err.empty()) return fail(err);
    if (s.mode == SegmentMode::Active) {
      if (s.table >= cm->table_types.size()) return fail("unknown table");
      if (cm->table_types[s.table].elem != s.type)
        return fail("type mismatch: element segment and table types differ");
      if (auto e = check_const(ctx, s.offset, ValType::I32); !e.empty()) return fail(e);
    }
  }
  for (const DataSegment& d : m.datas) {
    if (d.mode == SegmentMode::Active) {
      if (d.memory >= cm->memory_types.size()) return fail("unknown memory " + std::to_string(d.memory));
      if (auto e = check_const(ctx, d.offset, ValType::I32); !e.empty()) return fail(e);
    }
  }

  cm->elem_refs.resize(m.elems.size());
  for (std::size_t i = 0; i < m.elems.size(); ++i) {
    auto& refs = cm->elem_refs[i];
    refs.reserve(m.elems[i].items.size());
    for (const ConstExpr& e : m.elems[i].items)
      // global.get only names imports, which are never linked: null.
      refs.push_back(static_cast<Op>(e[0].op) == Op::RefFunc ? e[0].imm + 1 : 0);
  }

  cm->funcs.resize(m.codes.size());
  for (std::size_t i = 0; i < m.codes.size(); ++i) {
    // Defined functions are numbered after the imported ones, so the i-th body is function
    // imported_funcs + i.
    const std::uint32_t func_index = cm->imported_funcs + static_cast<std::uint32_t>(i);
    // The first body that fails ends validation with its error.
    if (auto err = validate_body(ctx, func_index, m.codes[i], cm->funcs[i]))
      return std::unexpected(std::move(*err));
  }
  return std::shared_ptr<const CompiledModule>(std::move(cm));
}

std::expected<std::shared_ptr<const CompiledModule>, WasmError> compile(std::span<const std::uint8_t> bytes) {
  auto m = decode(bytes);
  if (!m) return std::unexpected(std::move(m.error()));
  return validate(std::move(*m));
}

const Module& module_of(const CompiledModule& m) noexcept { return m.mod; }

std::optional<std::uint32_t> find_export(const CompiledModule& m, std::string_view name, ExternKind kind) {
  // A linear scan. Export names are unique after validation, so at most one entry matches.
  for (const Export& e : m.mod.exports)
    if (e.kind == kind && e.name == name) return e.index;
  return std::nullopt;
}

std::optional<FuncRefInfo> find_export_func(const CompiledModule& m, std::string_view name) {
  auto idx = find_export(m, name, ExternKind::Func);
  if (!idx) return std::nullopt;
  // The type pointer points into m's module and stays valid as long as m.
  return FuncRefInfo{*idx, &m.mod.types[m.func_types[*idx]]};
}

}  // namespace kivo::wasm
