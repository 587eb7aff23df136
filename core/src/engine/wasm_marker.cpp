// Marker modules on top of the interpreter: loading with discovery, the
// per-call protocol (fresh instance from the module's snapshot, alloc, copy
// in, apply, read back), and the texts exchanged with modules (module JSON,
// kivo/json/writer.hpp).
// Every message here is part of the documented interface.
#include <algorithm>
#include <cstring>
#include <new>
#include <unordered_set>

#include "kivo/support/utf8.hpp"
#include "kivo/json/reader.hpp"
#include "kivo/json/writer.hpp"
#include "kivo/wasm/wasm.hpp"
#include "kivo/engine/wasm_marker.hpp"
#include "kivo/support/text_out.hpp"
#include "kivo/support/number_text.hpp"

namespace kivo {

namespace {

using wasm::ExternKind;
using wasm::FuncType;
using wasm::Instance;
using wasm::Val;
using wasm::ValType;

// Renders a signature for error messages: each list is its val_type_name entries joined by ", "
// inside parentheses, with " -> " between params and results, so an empty params list shows as
// "()".
std::string signature_text(const FuncType& t) {
  auto list = [](const std::vector<ValType>& v) {
    std::string s = "(";
    for (std::size_t i = 0; i < v.size(); ++i) {
      if (i) s += ", ";
      s += wasm::val_type_name(v[i]);
    }
    return s + ")";
  };
  return list(t.params) + " -> " + list(t.results);
}

// The function export `name` with exactly the given signature, or why not.
std::expected<std::uint32_t, std::string> export_with_type(const wasm::CompiledModule& m,
                                                           std::string_view name, const FuncType& want) {
  // Only function exports are searched; a missing export and a wrong signature give different
  // messages, which callers prefix with the export's role.
  auto f = wasm::find_export_func(m, name);
  if (!f) return std::unexpected("no function export named '" + std::string(name) + "'");
  // Signatures must match exactly, params and results, in count and order.
  if (*f->type != want)
    return std::unexpected("'" + std::string(name) + "' has type " + signature_text(*f->type) +
                           ", expected " + signature_text(want));
  return f->index;
}

// A 64-bit result that unpack splits into a memory offset (high 32 bits) and a byte length (low 32
// bits).
struct Packed {
  std::uint64_t ptr;
  std::uint64_t len;
};
// For example 0x0000100000000020 gives ptr 0x1000 and len 0x20, that is 32 bytes at offset 4096.
Packed unpack(std::uint64_t v) { return {v >> 32, v & 0xFFFFFFFFu}; }

bool has_memory_export(const wasm::CompiledModule& m) {
  return wasm::find_export(m, "memory", ExternKind::Memory).has_value();
}

// The bytes [ptr, ptr + len) of the instance's memory, if in bounds.
std::optional<std::string_view> memory_text(Instance& inst, Packed p) {
  auto mem = inst.memory();
  // Both halves are below 2^32, so the sum cannot wrap in 64 bits and the bounds check is exact.
  if (p.ptr + p.len > mem.size()) return std::nullopt;
  return std::string_view(reinterpret_cast<const char*>(mem.data() + p.ptr), p.len);
}

bool is_utf8(std::string_view s) { return is_valid_utf8(s); }

// Value of a module's JSON text; the error is the reader's message (with
// line and column).
std::expected<Value, std::string> json_to_value(std::string_view text) {
  auto r = read_json(text);
  if (!r) return std::unexpected(r.error().message());
  return std::move(*r);
}

// The signatures the protocol exports must have: kivo_markers takes nothing and returns a packed
// I64, kivo_alloc takes a length and returns an offset, and kivo_apply takes an offset and a
// length and returns a packed I64.
const FuncType kMarkersType{{}, {ValType::I64}};
const FuncType kAllocType{{ValType::I32}, {ValType::I32}};
const FuncType kApplyType{{ValType::I32, ValType::I32}, {ValType::I64}};

}  // namespace

std::string wasm_module_too_large(std::uint64_t size) {
  return "WASM module too large (" + std::to_string(size) + " bytes, max " +
         std::to_string(WASM_MAX_MODULE_BYTES) + ")";
}

// Same as load, but the out-of-memory flag, which only the cache uses, is dropped.
std::expected<WasmMarkerModule, std::string> WasmMarkerModule::from_bytes(std::span<const std::uint8_t> bytes,
                                                                          WasmPermissions permissions,
                                                                          std::uint64_t* fuel_pool) {
  bool host_out_of_memory = false;
  return load(bytes, permissions, fuel_pool, host_out_of_memory);
}

std::expected<WasmMarkerModule, std::string> WasmMarkerModule::load(std::span<const std::uint8_t> bytes,
                                                                    WasmPermissions permissions,
                                                                    std::uint64_t* fuel_pool,
                                                                    bool& host_out_of_memory) {
  // Checked before compiling, so an oversized module costs no compile work; the message gives its
  // size and the limit.
  if (bytes.size() > WASM_MAX_MODULE_BYTES) return std::unexpected(wasm_module_too_large(bytes.size()));
  std::expected<std::shared_ptr<const wasm::CompiledModule>, wasm::WasmError> compiled;
  // A host allocation failure during compile or discovery becomes an error and sets the flag, so
  // WasmModuleCache::load can decline to cache it.
  try {
    compiled = wasm::compile(bytes);
  } catch (const std::bad_alloc&) {
    host_out_of_memory = true;
    return std::unexpected("WASM compile error: out of memory");
  }
  if (!compiled) return std::unexpected("WASM compile error: " + compiled.error().message);
  try {
    return discover(std::move(*compiled), permissions, fuel_pool);
  } catch (const std::bad_alloc&) {
    host_out_of_memory = true;
    return std::unexpected("kivo_markers() call failed: out of memory");
  }
}

std::expected<WasmMarkerModule, std::string> WasmMarkerModule::discover(
    std::shared_ptr<const wasm::CompiledModule> compiled, WasmPermissions permissions,
    std::uint64_t* fuel_pool) {
  // Discovery: one instance, one call, then the instance is dropped. With a
  // pool it gets at most what the pool holds, and the pool pays what it used.
  const std::uint64_t given =
      fuel_pool != nullptr ? std::min(WASM_DEFAULT_FUEL, *fuel_pool) : WASM_DEFAULT_FUEL;
  std::uint64_t left = given;
  // Settles on every return: it pays given minus left, clamped to zero if left exceeds given and
  // to the pool's balance, so the pool never wraps. E.g. a pool of 500 below the default gives
  // given 500; if left is 120 at exit, the pool drops to 120.
  struct PayFuel {
    std::uint64_t* pool;
    std::uint64_t given;
    // Held by reference so the destructor sees the value left has at return, including the update
    // taken from the instance after the call.
    const std::uint64_t& left;
    ~PayFuel() {
      if (pool != nullptr) *pool -= std::min(*pool, given - std::min(given, left));
    }
  } pay{fuel_pool, given, left};
  // The snapshot pays for set-up and the start function once; the instance
  // made from it pays the same amount again, which leaves `left` as a fresh
  // instance would.
  auto snapshot = wasm::Snapshot::create(compiled, given, &left);
  if (!snapshot) return std::unexpected("WASM instantiation error: " + snapshot.error().message);
  // The instance comes from the snapshot, so discovery runs from the same saved state that later
  // apply calls start from.
  auto inst = (*snapshot)->instantiate(given, &left);
  if (!inst) return std::unexpected("WASM instantiation error: " + inst.error().message);
  // The export check comes after instantiation, so a module missing kivo_markers still pays for
  // set-up and its start function.
  auto markers_fn = export_with_type(*compiled, "kivo_markers", kMarkersType);
  if (!markers_fn) return std::unexpected("missing kivo_markers export: " + markers_fn.error());
  auto r = (*inst)->call(*markers_fn, {});
  // Taken before the result is checked, so a failed call is charged too.
  left = (*inst)->fuel();
  if (!r) return std::unexpected("kivo_markers() call failed: " + r.error().message);
  const Packed p = unpack((*r)[0].bits);
  // A zero length is rejected outright; a text of "[]" still reaches the empty-list check below.
  if (p.len == 0 || p.len > WASM_MAX_IO_BYTES)
    return std::unexpected("kivo_markers() returned invalid length");
  // Without an export named "memory" the returned text is rejected, whatever memory the instance
  // has.
  if (!has_memory_export(*compiled)) return std::unexpected("WASM module missing memory export");
  auto text = memory_text(**inst, p);
  if (!text) return std::unexpected("kivo_markers() returned out-of-bounds pointer");
  if (!is_utf8(*text)) return std::unexpected("kivo_markers() returned invalid UTF-8");
  auto list = json_to_value(*text);
  if (!list) return std::unexpected("kivo_markers() returned invalid JSON: " + list.error());
  const Array* names = list->if_array();
  // Any non-string element rejects the whole list, and the message names the expected shape rather
  // than the bad element.
  if (!names || !std::all_of(names->begin(), names->end(), [](const Value& v) { return v.is_string(); }))
    return std::unexpected("kivo_markers() returned invalid JSON: expected an array of strings");
  // Duplicate names are not rejected here; WasmMarkerRuntime::register_module refuses them.
  if (names->empty()) return std::unexpected("kivo_markers() returned empty list");

  WasmMarkerModule m;
  m.module_ = std::move(compiled);
  // Kept so that every apply instantiates a fresh instance from it.
  m.snapshot_ = std::move(*snapshot);
  m.permissions_ = permissions;
  m.markers_.reserve(names->size());
  // Marker names keep the module's order.
  for (const Value& n : *names) m.markers_.push_back(n.as_string());
  return m;
}

std::expected<Value, WasmMarkerError> WasmMarkerModule::apply(std::string_view marker,
                                                              std::span<const std::string> args,
                                                              const Value& value,
                                                              std::uint64_t* fuel_pool) const {
  // Memory the host cannot allocate for this call fails this call only.
  try {
    return apply_in_instance(marker, args, value, fuel_pool);
  } catch (const std::bad_alloc&) {
    // Reported as a Module error, never Budget; unwinding still runs apply_in_instance's exit
    // guard, so fuel used after instantiation is charged.
    return std::unexpected(
        WasmMarkerError{WasmMarkerError::Kind::Module, "kivo_apply failed: out of memory"});
  }
}

namespace {

// A failed call's error: a Budget error when it ran out of fuel that the
// pool had cut below the call's own limit.
std::unexpected<WasmMarkerError> call_error(std::string message, const wasm::WasmError& e,
                                            std::uint64_t fuel_left, bool pool_bound) {
  // Limit with zero fuel left means fuel ran out; Budget also needs the pool to have cut the
  // call's fuel. E.g. a call limit of 1000 with a pool of 300 gives Budget on exhaustion, while a
  // pool of 5000 gives Module.
  const bool out_of_fuel = e.kind == wasm::WasmError::Kind::Limit && fuel_left == 0;
  const auto kind = out_of_fuel && pool_bound ? WasmMarkerError::Kind::Budget : WasmMarkerError::Kind::Module;
  return std::unexpected(WasmMarkerError{kind, std::move(message) + e.message});
}

std::unexpected<WasmMarkerError> module_error(std::string message) {
  return std::unexpected(WasmMarkerError{WasmMarkerError::Kind::Module, std::move(message)});
}

}  // namespace

std::expected<Value, WasmMarkerError> WasmMarkerModule::apply_in_instance(std::string_view marker,
                                                                          std::span<const std::string> args,
                                                                          const Value& value,
                                                                          std::uint64_t* fuel_pool) const {
  std::uint64_t fuel = fuel_limit_.value_or(WASM_DEFAULT_FUEL);
  // Computed before the clamp, and strict: a pool exactly equal to the call limit does not count
  // as binding, so running out then is a Module error.
  const bool pool_bound = fuel_pool != nullptr && *fuel_pool < fuel;
  if (fuel_pool != nullptr) fuel = std::min(fuel, *fuel_pool);
  // Whatever way the call ends, the pool pays what was used: set-up, start
  // function and calls.
  const auto pay = [fuel_pool, fuel](std::uint64_t left) {
    if (fuel_pool != nullptr) *fuel_pool -= std::min(*fuel_pool, fuel - std::min(fuel, left));
  };
  std::uint64_t left = fuel;
  // Instantiates from snapshot_ when there is one, otherwise from module_; both charge set-up and
  // the start function to left.
  auto inst = snapshot_ ? snapshot_->instantiate(fuel, &left) : Instance::create(module_, fuel, &left);
  if (!inst) {
    // Settled by hand here because the exit guard below needs an instance to read fuel from.
    pay(left);
    return call_error("WASM instantiation error: ", inst.error(), left, pool_bound);
  }
  Instance& in = **inst;
  // Declared after inst, so it is destroyed first and reads the instance's fuel while the instance
  // still exists; every later return pays through it, including returns that never call into the
  // module.
  struct PayOnExit {
    const decltype(pay)& settle;
    const Instance& in;
    ~PayOnExit() { settle(in.fuel()); }
  } pay_on_exit{pay, in};

  std::string input;
  input.reserve(64);
  // The input is one object with keys args, marker and value in that order. E.g. args ["a"],
  // marker "up" and integer value 5 give {"args":["a"],"marker":"up","value":"5"}.
  input += "{\"args\":[";
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i) input.push_back(',');
    append_module_json_string(input, args[i]);
    // Checked after each argument, so an oversized list stops growing early.
    if (input.size() > WASM_MAX_IO_BYTES) return module_error("marker input too large");
  }
  input += "],\"marker\":";
  append_module_json_string(input, marker);
  input += ",\"value\":";
  if (value.is_string()) {
    append_module_json_string(input, value.as_string());
  } else if (value.is_secret()) {
    append_module_json_string(input, "[SECRET]");
  } else {
    // Non-string values go in as a string holding their module JSON, so numbers, arrays and
    // objects arrive quoted.
    append_module_json_string(input, module_json(value));
  }
  input.push_back('}');
  if (input.size() > WASM_MAX_IO_BYTES) return module_error("marker input too large");

  // Exports are checked after the input is built; a missing one still charges set-up fuel through
  // the exit guard.
  if (!has_memory_export(*module_)) return module_error("WASM module missing memory export");
  auto alloc_fn = export_with_type(*module_, "kivo_alloc", kAllocType);
  if (!alloc_fn) return module_error("missing kivo_alloc export: " + alloc_fn.error());
  auto apply_fn = export_with_type(*module_, "kivo_apply", kApplyType);
  if (!apply_fn) return module_error("missing kivo_apply export: " + apply_fn.error());

  // The same length value is passed to kivo_alloc and again to kivo_apply.
  const Val len = Val::i32(static_cast<std::uint32_t>(input.size()));
  auto ptr_r = in.call(*alloc_fn, std::span<const Val>(&len, 1));
  if (!ptr_r) return call_error("kivo_alloc failed: ", ptr_r.error(), in.fuel(), pool_bound);
  // The offset is read as signed 32 bits, so any offset of 2^31 or more becomes negative and is
  // rejected below.
  const auto ptr = static_cast<std::int32_t>(static_cast<std::uint32_t>((*ptr_r)[0].bits));
  // Memory is read after kivo_alloc returns, so the span reflects any growth that call made.
  auto mem = in.memory();
  if (ptr < 0 || static_cast<std::uint64_t>(ptr) + input.size() > mem.size())
    return module_error("memory write failed: out of bounds memory access");
  if (!input.empty()) std::memcpy(mem.data() + ptr, input.data(), input.size());

  const Val call_args[2] = {Val::i32(static_cast<std::uint32_t>(ptr)), len};
  auto out_r = in.call(*apply_fn, call_args);
  if (!out_r) return call_error("kivo_apply failed: ", out_r.error(), in.fuel(), pool_bound);
  // The result uses the same packed offset and length format as kivo_markers, with the same
  // checks.
  const Packed p = unpack((*out_r)[0].bits);
  if (p.len == 0 || p.len > WASM_MAX_IO_BYTES) return module_error("kivo_apply returned invalid length");
  auto text = memory_text(in, p);
  if (!text) return module_error("kivo_apply returned out-of-bounds pointer");
  if (!is_utf8(*text)) return module_error("kivo_apply returned invalid UTF-8");
  auto out = json_to_value(*text);
  if (!out) return module_error("kivo_apply returned invalid JSON: " + out.error());
  // A string error member wins over value, and an error that is not a string is ignored. A present
  // value of any kind, null included, is returned; anything else, including output that is not an
  // object, ends at the missing-field error.
  if (Object* o = out->if_object()) {
    if (const Value* e = o->find("error"); e && e->is_string())
      return module_error("WASM marker '" + std::string(marker) + "' error: " + e->as_string());
    if (Value* v = o->find("value")) return std::move(*v);
  }
  return module_error("kivo_apply output missing 'value' field");
}

std::expected<WasmMarkerModule, std::string> WasmModuleCache::load(std::span<const std::uint8_t> bytes,
                                                                   WasmPermissions permissions,
                                                                   std::uint64_t* fuel_pool) {
  // Keys are the module bytes, at most WASM_MAX_MODULE_BYTES each.
  decltype(loaded_)::iterator it;
  try {
    // The whole module is the key, so identical bytes share one entry whatever permissions or pool
    // the caller passes.
    std::string key(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    it = loaded_.find(key);
    // Only a miss loads, so only a miss charges fuel_pool; a hit costs no fuel.
    if (it == loaded_.end()) {
      bool host_out_of_memory = false;
      auto module = WasmMarkerModule::load(bytes, permissions, fuel_pool, host_out_of_memory);
      // An outcome is kept only when it is the module's own: a load cut
      // short by memory the host lacked may succeed later.
      if (host_out_of_memory) return module;
      // Failures are cached too, so a rejected module returns the same message without
      // recompiling.
      it = loaded_.emplace(std::move(key), std::move(module)).first;
    }
  } catch (const std::bad_alloc&) {
    // An allocation failure while building the key or storing the entry is reported like a compile
    // failure.
    return std::unexpected("WASM compile error: out of memory");
  }
  if (!it->second) return std::unexpected(it->second.error());
  // The cached module is copied, and the copy takes this caller's permissions, so the cached entry
  // keeps those of its first load.
  WasmMarkerModule m = *it->second;
  m.permissions_ = permissions;
  return m;
}

std::expected<void, std::string> WasmMarkerRuntime::register_module(std::string package,
                                                                    WasmMarkerModule module) {
  // own catches a name repeated within this module, and index_ catches one held by an earlier
  // module; both checks finish before anything changes, so a refused module leaves the runtime as
  // it was.
  std::unordered_set<std::string_view> own;
  for (const std::string& name : module.markers()) {
    if (index_.contains(name) || !own.insert(name).second)
      return std::unexpected("marker '" + name + "' already registered by another module");
  }
  // pos is where the entry will land; modules_ is only appended to, so stored positions stay
  // valid.
  const std::size_t pos = modules_.size();
  for (const std::string& name : module.markers()) index_.emplace(name, pos);
  modules_.push_back(Entry{std::move(package), std::move(module)});
  return {};
}

// index_ is looked up with a std::string built from the view.
bool WasmMarkerRuntime::provides(std::string_view name) const { return index_.contains(std::string(name)); }

std::expected<Value, WasmMarkerError> WasmMarkerRuntime::apply(std::string_view name,
                                                               std::span<const std::string> args,
                                                               const Value& value,
                                                               std::uint64_t* fuel_pool) const {
  auto it = index_.find(std::string(name));
  if (it == index_.end()) return module_error("no WASM module provides marker '" + std::string(name) + "'");
  // The name asked for is passed on, so the module receives it as its marker field.
  return modules_[it->second].module.apply(name, args, value, fuel_pool);
}

}  // namespace kivo
