// The structure of a WebAssembly module as its binary writes it, and the
// decoder that reads it. decode() checks the binary format only: magic,
// version, section order and sizes, LEB128 encodings, UTF-8 names, declared
// counts against the bytes left. Typing, function bodies and index ranges
// are validate()'s (compile.hpp). Nothing here throws on hostile input.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kivo/wasm/error.hpp"
#include "kivo/wasm/limits.hpp"

namespace kivo::wasm {

enum class ValType : std::uint8_t {
  I32 = 0x7F,
  I64 = 0x7E,
  F32 = 0x7D,
  F64 = 0x7C,
  FuncRef = 0x70,
  ExternRef = 0x6F,
};

inline bool is_ref(ValType t) noexcept { return t == ValType::FuncRef || t == ValType::ExternRef; }
std::string_view val_type_name(ValType t) noexcept;

struct FuncType {
  std::vector<ValType> params;
  std::vector<ValType> results;
  friend bool operator==(const FuncType&, const FuncType&) = default;
};

struct Limits {
  std::uint32_t min = 0;
  std::optional<std::uint32_t> max;
};

struct TableType {
  ValType elem = ValType::FuncRef;
  Limits limits;
};

struct GlobalType {
  ValType type = ValType::I32;
  bool mut = false;
};

enum class ExternKind : std::uint8_t { Func = 0, Table = 1, Memory = 2, Global = 3 };

// One instruction of a constant expression, as written.
struct ConstInstr {
  std::uint8_t op = 0;    // 0x41..0x44 const, 0x23 global.get, 0xD0 ref.null, 0xD2 ref.func
  std::uint64_t imm = 0;  // constant bits, global or function index, or the ref.null type
};
using ConstExpr = std::vector<ConstInstr>;

struct Import {
  std::string module;
  std::string name;
  ExternKind kind = ExternKind::Func;
  std::uint32_t func_type = 0;
  TableType table;
  Limits memory;
  GlobalType global;
};

struct Export {
  std::string name;
  ExternKind kind = ExternKind::Func;
  std::uint32_t index = 0;
};

struct Global {
  GlobalType type;
  ConstExpr init;
};

enum class SegmentMode : std::uint8_t { Passive, Active, Declarative };

struct ElemSegment {
  SegmentMode mode = SegmentMode::Passive;
  std::uint32_t table = 0;
  ConstExpr offset;
  ValType type = ValType::FuncRef;
  std::vector<ConstExpr> items;
};

struct DataSegment {
  SegmentMode mode = SegmentMode::Passive;
  std::uint32_t memory = 0;
  ConstExpr offset;
  std::uint32_t begin = 0;  // byte range in Module::bytes
  std::uint32_t size = 0;
};

struct LocalRun {
  std::uint32_t count = 0;
  ValType type = ValType::I32;
};

struct Code {
  std::vector<LocalRun> locals;
  std::uint32_t body_begin = 0;  // instruction bytes in Module::bytes (validated: end with 0x0B)
  std::uint32_t body_size = 0;
};

struct Module {
  std::vector<std::uint8_t> bytes;  // the whole binary, owned
  std::vector<FuncType> types;
  std::vector<Import> imports;
  std::vector<std::uint32_t> funcs;  // type index of each defined function
  std::vector<TableType> tables;
  std::vector<Limits> memories;
  std::vector<Global> globals;
  std::vector<Export> exports;
  std::optional<std::uint32_t> start;
  std::vector<ElemSegment> elems;
  std::optional<std::uint32_t> data_count;
  std::vector<Code> codes;
  std::vector<DataSegment> datas;
};

// Decodes `bytes` (copied into Module::bytes). Errors are Malformed, with
// the offset where reading stopped; an instruction that is not constant in
// a constant expression is Invalid; a module over MAX_MODULE_BYTES and a
// function with more than MAX_FUNCTION_LOCALS locals are Limit errors. The
// counts of the function and code sections (and of the data count and data
// sections) are compared at the end, with no offset.
std::expected<Module, WasmError> decode(std::span<const std::uint8_t> bytes);

}  // namespace kivo::wasm
