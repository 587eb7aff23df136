// Markers supplied by WebAssembly modules of marker packages: loading and
// checking a module, its calling convention, and the runtime that maps
// marker names to modules for one resolution. A call hands the module a JSON
// object {"args":[...],"marker":"...","value":...} in module JSON
// (kivo/json/writer.hpp): a string value as itself, a secret as
// "[SECRET]", any other value as a string holding its module JSON; the
// module answers {"value": ...} or {"error": "..."}.
//
// A module exports "memory", "kivo_markers" () -> i64, "kivo_alloc"
// (i32) -> i32 and "kivo_apply" (i32, i32) -> i64; a packed i64 result holds
// a pointer in its upper and a length in its lower 32 bits. Modules get no
// imports at all and run under fuel with the interpreter's caps
// (kivo/wasm/wasm.hpp), so a module can fail but never harm the host.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "kivo/model/value.hpp"

namespace kivo {

namespace wasm {
struct CompiledModule;
class Snapshot;
}  // namespace wasm

inline constexpr std::size_t WASM_MAX_MODULE_BYTES = 2'097'152;
// Input text of one call; marker list and output texts.
inline constexpr std::size_t WASM_MAX_IO_BYTES = 262'144;
// Fuel for discovery, and for each call unless the module sets its own.
inline constexpr std::uint64_t WASM_DEFAULT_FUEL = 10'000'000;

// Permissions a package manifest asks for. Kept with the module for the
// record; nothing grants them, since modules get no host functions.
// The refusal of a module file of `size` bytes above WASM_MAX_MODULE_BYTES,
// for loaders that see the size before reading the file.
std::string wasm_module_too_large(std::uint64_t size);

struct WasmPermissions {
  bool fs_read = false;
  bool network = false;
  bool env_read = false;
  friend bool operator==(const WasmPermissions&, const WasmPermissions&) = default;
};

// Why a marker call gave no value. Module: the module or its call failed,
// and `message` is the text of the key's Wasm error. Budget: the call ran
// out of fuel because the resolution's fuel pool held less than a call may
// use, so the key gets the resolution's budget error rather than a module
// fault; `message` still says which step ran dry ("kivo_apply failed: out
// of fuel").
struct WasmMarkerError {
  enum class Kind : std::uint8_t { Module, Budget };
  Kind kind = Kind::Module;
  std::string message;
  friend bool operator==(const WasmMarkerError&, const WasmMarkerError&) = default;
};

// One compiled marker module. Immutable after loading and cheap to copy
// (the compiled code is shared); every call runs in a fresh instance, so
// calls never see each other's state and may run on several threads. The
// state after instantiation and the start function is taken once, at
// discovery, and every call's instance starts from a copy-on-write view of
// it (kivo/wasm/snapshot.hpp), paying the set-up fuel recorded then.
class WasmMarkerModule {
 public:
  // Checks the size, compiles and validates the module, then discovers its
  // marker names. The error is the message text, e.g.
  // "WASM module too large (2097153 bytes, max 2097152)" or
  // "kivo_markers() returned empty list". Discovery gets WASM_DEFAULT_FUEL;
  // with a fuel pool it gets at most what the pool holds and the pool pays
  // what it used (set-up and start function included).
  static std::expected<WasmMarkerModule, std::string> from_bytes(std::span<const std::uint8_t> bytes,
                                                                 WasmPermissions permissions,
                                                                 std::uint64_t* fuel_pool = nullptr);

  // Applies `marker` to `value` with the marker's argument segments, in a
  // fresh instance. The error's message is that of the key's Wasm error
  // text, e.g. "kivo_apply failed: out of fuel". With a fuel pool the call
  // gets at most what the pool holds and the pool pays what the call used,
  // setting up the instance included; running out of fuel when the pool
  // held less than the call's own limit is a Budget error. Memory the host
  // cannot allocate fails the call ("kivo_apply failed: out of memory", or
  // an instantiation error).
  std::expected<Value, WasmMarkerError> apply(std::string_view marker, std::span<const std::string> args,
                                              const Value& value, std::uint64_t* fuel_pool = nullptr) const;

  // The names the module declared, in its order.
  const std::vector<std::string>& markers() const noexcept { return markers_; }
  const WasmPermissions& permissions() const noexcept { return permissions_; }

  // Fuel for each call; absent means WASM_DEFAULT_FUEL.
  std::optional<std::uint64_t> fuel_limit() const noexcept { return fuel_limit_; }
  void set_fuel_limit(std::optional<std::uint64_t> fuel) noexcept { fuel_limit_ = fuel; }

 private:
  friend class WasmModuleCache;
  WasmMarkerModule() = default;
  // from_bytes; `host_out_of_memory` is set when the load failed for memory
  // the host could not allocate rather than for anything in the module.
  static std::expected<WasmMarkerModule, std::string> load(std::span<const std::uint8_t> bytes,
                                                           WasmPermissions permissions,
                                                           std::uint64_t* fuel_pool,
                                                           bool& host_out_of_memory);
  static std::expected<WasmMarkerModule, std::string> discover(
      std::shared_ptr<const wasm::CompiledModule> compiled, WasmPermissions permissions,
      std::uint64_t* fuel_pool);
  std::expected<Value, WasmMarkerError> apply_in_instance(std::string_view marker,
                                                          std::span<const std::string> args,
                                                          const Value& value, std::uint64_t* fuel_pool) const;
  std::shared_ptr<const wasm::CompiledModule> module_;
  std::shared_ptr<const wasm::Snapshot> snapshot_;
  std::vector<std::string> markers_;
  WasmPermissions permissions_;
  std::optional<std::uint64_t> fuel_limit_;
};

// The modules one resolution has loaded, by their bytes: a module named by
// many `!use` lines, or shipped by many packages, is compiled and asked for
// its markers once. Three hundred `!use` lines of one module used to run
// discovery three hundred times with fresh fuel each (3 billion
// instructions); now the first load pays from the resolution's fuel and the
// others reuse its outcome, a refusal included. Holds the bytes of every
// distinct module, which the caller has paid for.
class WasmModuleCache {
 public:
  // WasmMarkerModule::from_bytes, or the outcome of the same bytes loaded
  // before, with these permissions.
  std::expected<WasmMarkerModule, std::string> load(std::span<const std::uint8_t> bytes,
                                                    WasmPermissions permissions,
                                                    std::uint64_t* fuel_pool = nullptr);
  // Distinct modules loaded so far.
  std::size_t size() const noexcept { return loaded_.size(); }

 private:
  std::unordered_map<std::string, std::expected<WasmMarkerModule, std::string>> loaded_;
};

// The marker modules of one resolution and the index from marker name to
// module. Built by the package loader, then only read: the resolution
// shares it (through Options::wasm_runtime) and may call it from any thread.
class WasmMarkerRuntime {
 public:
  // Adds a module loaded for `package` (kept for the record). Its names are
  // registered only if all are free: when one is already provided by an
  // earlier module, or occurs twice in the module's own list, nothing is
  // registered, the module is dropped, and the error is the message
  // "marker '{name}' already registered by another module" with the first
  // conflicting name (the loader stores it as a Wasm error text).
  std::expected<void, std::string> register_module(std::string package, WasmMarkerModule module);

  // True when at least one marker name is registered.
  bool has_markers() const noexcept { return !index_.empty(); }
  // True when some module provides `name`.
  bool provides(std::string_view name) const;

  // Applies marker `name` through the module that provides it; the error is
  // WasmMarkerModule::apply's (for an unknown name, a Module error
  // "no WASM module provides marker '{name}'").
  std::expected<Value, WasmMarkerError> apply(std::string_view name, std::span<const std::string> args,
                                              const Value& value, std::uint64_t* fuel_pool = nullptr) const;

  struct Entry {
    std::string package;
    WasmMarkerModule module;
  };
  // Registered modules in load order.
  const std::vector<Entry>& modules() const noexcept { return modules_; }

 private:
  std::vector<Entry> modules_;
  std::unordered_map<std::string, std::size_t> index_;  // marker name -> position in modules_
};

}  // namespace kivo
