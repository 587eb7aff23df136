// A sandboxed WebAssembly interpreter: the 2.0 core without vector
// instructions (MVP, sign extension, saturating float-to-int conversion,
// multi-value, bulk memory and reference types).
//
// Four layers, each usable on its own:
//   decode()           binary -> Module (structure only, malformed input fails)
//   validate()         Module -> CompiledModule (type checking, and the code
//                      translated once into a pre-decoded form with resolved
//                      branch targets)
//   Instance::create() CompiledModule -> Instance (memory, tables, globals,
//                      segments, start function); no imports are offered
//   Instance::call()   runs an exported or internal function under fuel
//
// Nothing here throws on hostile input: problems come back as error texts.
// Every resource a module can ask for is capped by the constants below, and
// every cap is checked before the allocation it would drive.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kivo::wasm {

// ---- Caps -------------------------------------------------------------------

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

// ---- Fuel of the work around instructions ---------------------------------------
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
inline constexpr std::uint64_t TABLE_ELEMENT_FUEL = 1;
inline constexpr std::uint64_t MEMORY_BYTES_PER_FUEL = 8;
inline constexpr std::uint64_t DATA_BYTES_PER_FUEL = 4;

// ---- Types ------------------------------------------------------------------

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

// One value crossing the host boundary. Numbers are kept as raw bits: i32 and
// f32 in the low 32 bits (upper bits zero), i64 and f64 in all 64. A
// reference is 0 when null; a non-null funcref is its function index + 1, a
// non-null externref is whatever non-zero payload the host passed in.
struct Val {
  ValType type = ValType::I32;
  std::uint64_t bits = 0;

  static Val i32(std::uint32_t v) { return {ValType::I32, v}; }
  static Val i64(std::uint64_t v) { return {ValType::I64, v}; }
  static Val f32_bits(std::uint32_t v) { return {ValType::F32, v}; }
  static Val f64_bits(std::uint64_t v) { return {ValType::F64, v}; }
  friend bool operator==(const Val&, const Val&) = default;
};

// ---- Decoded module (structure of the binary) ----------------------------------

// One instruction of a constant expression, as written.
struct ConstInstr {
  std::uint8_t op = 0;     // 0x41..0x44 const, 0x23 global.get, 0xD0 ref.null, 0xD2 ref.func
  std::uint64_t imm = 0;   // constant bits, global or function index, or the ref.null type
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
  std::uint32_t body_begin = 0;  // instruction bytes in Module::bytes, ending with 0x0B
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

// Binary decoder: checks the structure (magic, version, section order and
// sizes, LEB128 encodings, UTF-8 names, declared counts against the bytes
// left). Function bodies are checked by validate().
std::expected<Module, std::string> decode(std::span<const std::uint8_t> bytes);

// ---- Validated and translated module ---------------------------------------

struct CompiledModule;  // opaque; defined by the implementation

// Validates every part of the module and translates the function bodies.
std::expected<std::shared_ptr<const CompiledModule>, std::string> validate(Module module);

// decode() followed by validate().
std::expected<std::shared_ptr<const CompiledModule>, std::string> compile(
    std::span<const std::uint8_t> bytes);

// The decoded module behind a compiled one (exports, imports, types).
const Module& module_of(const CompiledModule& m) noexcept;

// An export of kind Func: its function index and type.
struct FuncRefInfo {
  std::uint32_t index = 0;
  const FuncType* type = nullptr;
};
std::optional<FuncRefInfo> find_export_func(const CompiledModule& m, std::string_view name);
std::optional<std::uint32_t> find_export(const CompiledModule& m, std::string_view name,
                                         ExternKind kind);

// ---- Instances and execution -------------------------------------------------

// Trap texts. Every trap ends the call; the instance stays usable.
inline constexpr std::string_view TRAP_OUT_OF_FUEL = "out of fuel";
inline constexpr std::string_view TRAP_CALL_STACK = "call stack exhausted";
inline constexpr std::string_view TRAP_VALUE_STACK = "call stack exhausted (value stack)";

class Instance {
 public:
  ~Instance();
  Instance(const Instance&) = delete;
  Instance& operator=(const Instance&) = delete;

  // Instantiates with no imports: a module that imports anything fails.
  // Caps are checked and the set-up work (memory, table elements, active
  // segments) is paid from `fuel` first, failing with TRAP_OUT_OF_FUEL when
  // it does not fit; then memory and tables are created, globals set, active
  // segments copied in, and the start function runs, paying from the rest.
  // An allocation that fails gives "out of memory". When `fuel_left` is
  // given it receives the fuel that is left, whether creation succeeds or
  // fails.
  static std::expected<std::unique_ptr<Instance>, std::string> create(
      std::shared_ptr<const CompiledModule> module, std::uint64_t fuel,
      std::uint64_t* fuel_left = nullptr);

  // Calls function `index` with `args` (types must match its parameters).
  // Returns its results, or the trap or argument error text ("out of memory"
  // when the host cannot allocate what the call needs).
  std::expected<std::vector<Val>, std::string> call(std::uint32_t index, std::span<const Val> args);
  // Calls an exported function by name.
  std::expected<std::vector<Val>, std::string> call(std::string_view export_name,
                                                    std::span<const Val> args);

  std::uint64_t fuel() const noexcept { return fuel_; }
  void set_fuel(std::uint64_t fuel) noexcept { fuel_ = fuel; }

  // Linear memory 0 (empty when the module has none). The span is invalidated
  // by any call that may grow memory.
  std::span<std::uint8_t> memory() noexcept;
  bool has_memory() const noexcept;

  // The current value of an exported global.
  std::optional<Val> export_global(std::string_view name) const;

  const CompiledModule& module() const noexcept { return *module_; }

  struct State;  // implementation details

 private:
  explicit Instance(std::shared_ptr<const CompiledModule> m);
  // The allocating part of create(), after the caps were checked and the
  // work paid; may throw std::bad_alloc.
  static std::expected<std::unique_ptr<Instance>, std::string> instantiate(
      std::shared_ptr<const CompiledModule> module, std::uint64_t& fuel, std::uint64_t table_elements);
  std::shared_ptr<const CompiledModule> module_;
  std::uint64_t fuel_ = 0;
  std::unique_ptr<State> st_;
};

}  // namespace kivo::wasm
