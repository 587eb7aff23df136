// Snapshots: a module's state right after instantiation and its start
// function, taken once and then handed to any number of instances. With no
// imports and deterministic execution that state is the same every time, so
// an instance made from a snapshot is indistinguishable from a fresh one:
// same memory contents, tables, globals and dropped segments, same caps, and
// the same fuel paid for set-up and the start function (the amount recorded
// when the snapshot was taken, charged again to every instance). What an
// instance changes stays its own: memory is a private copy-on-write view of
// the snapshot's pages (a plain copy where that is not available), grown
// memory past the snapshot's size is zero, and tables and globals are copied.
// A snapshot is immutable and may be shared by threads.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>

#include "kivo/wasm/compile.hpp"
#include "kivo/wasm/error.hpp"
#include "kivo/wasm/instance.hpp"

namespace kivo::wasm {

// How instances get the snapshot's memory: Auto maps it copy-on-write where
// the system allows and the memory is worth it, else copies; Map maps it
// wherever the system allows; Copy always copies (no file descriptor is
// held).
enum class SnapshotMemory : std::uint8_t { Auto, Map, Copy };

class Snapshot {
 public:
  ~Snapshot();
  Snapshot(const Snapshot&) = delete;
  Snapshot& operator=(const Snapshot&) = delete;

  // Instantiates `module` with `fuel` as Instance::create() does, then keeps
  // the resulting state. Fails exactly as Instance::create() would with that
  // fuel, the fuel spent reported through `fuel_left` the same way.
  static std::expected<std::shared_ptr<const Snapshot>, WasmError> create(
      std::shared_ptr<const CompiledModule> module, std::uint64_t fuel, std::uint64_t* fuel_left = nullptr,
      SnapshotMemory memory = SnapshotMemory::Auto);

  // A new instance in the snapshot's state. Pays setup_fuel() from `fuel`
  // first: when it does not fit, fails with TRAP_OUT_OF_FUEL (Limit) and no
  // fuel left, as a fresh instance's start function would have run out. An
  // allocation that fails gives "out of memory" (OutOfMemory).
  std::expected<std::unique_ptr<Instance>, WasmError> instantiate(std::uint64_t fuel,
                                                                  std::uint64_t* fuel_left = nullptr) const;

  // The fuel that set-up and the start function used.
  std::uint64_t setup_fuel() const noexcept { return setup_fuel_; }
  // True when instances map the memory copy-on-write rather than copy it.
  bool maps_memory() const noexcept;
  const std::shared_ptr<const CompiledModule>& module() const noexcept { return module_; }

  struct Image;  // implementation details

 private:
  Snapshot() = default;
  std::shared_ptr<const CompiledModule> module_;
  std::uint64_t setup_fuel_ = 0;
  std::unique_ptr<Image> image_;
};

}  // namespace kivo::wasm
