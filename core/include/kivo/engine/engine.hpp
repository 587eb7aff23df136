// The active engine: resolution of an `!active` document's markers,
// includes, packages, placeholders and declared constraints.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "kivo/model/finding.hpp"
#include "kivo/model/document.hpp"
#include "kivo/model/pattern.hpp"
#include "kivo/model/value.hpp"

namespace kivo {

class WasmMarkerRuntime;  // owned by the engine; shared by copies of Options
class ResolutionState;    // one per top-level resolution, shared by its nested ones

// The settings of one parse-and-resolve call.
struct Options {
  std::optional<std::unordered_map<std::string, std::string>> env;
  std::optional<std::string> region;
  std::optional<std::string> lang;
  std::optional<std::string> base_path;
  std::optional<std::string> packages_dir;
  std::optional<std::uint32_t> max_include_depth;
  std::uint32_t include_depth = 0;
  std::shared_ptr<WasmMarkerRuntime> wasm_runtime;
  // What the resolution may still copy, load and compute, and the lock files
  // it has read; made by `resolve` when absent and handed on to every
  // document it includes.
  std::shared_ptr<ResolutionState> resolution;
  // When set, the resolution of the top-level document adds what it finds
  // here (unknown markers, missing variables and references, placeholders
  // left unfilled, includes not found, declarations shared by name), each
  // with its key's path and the part of the key line concerned, unplaced.
  // Documents it includes report nothing of their own. Null by default.
  Findings* findings = nullptr;
};

// Markers that copy (ref, alias, inherit), files that are loaded (include,
// import, watch, packages), placeholders and texts that grow, and module
// calls all draw from one budget per top-level resolution, shared with the
// documents it includes. Without it a few lines that copy each other's
// copies, or files that include each other twice, grow exponentially.
class ResolutionBudget {
 public:
  // Approximate bytes of values added by copying, loading or growing texts.
  static constexpr std::size_t DEFAULT_BYTES = std::size_t{256} << 20;
  // Instructions that marker modules may execute in all.
  static constexpr std::uint64_t DEFAULT_FUEL = 1'000'000'000;
  // What loading one file or package costs on top of the bytes read and
  // parsed (charged once per file and resolution) and the values it adds, so
  // that the number of loads is bounded even when the files are empty.
  static constexpr std::size_t LOAD_COST = 4096;

  explicit ResolutionBudget(std::size_t bytes = DEFAULT_BYTES, std::uint64_t fuel = DEFAULT_FUEL) noexcept
      : bytes_left_(bytes), fuel_left_(fuel) {}

  // Charges `n` bytes; false, and nothing charged, when they do not fit.
  bool charge_bytes(std::size_t n) noexcept;
  // Charges the approximate memory of `v` (its nodes, texts and keys).
  bool charge(const Value& v);
  std::size_t bytes_left() const noexcept { return bytes_left_; }
  std::uint64_t& fuel_left() noexcept { return fuel_left_; }

 private:
  std::size_t bytes_left_;
  std::uint64_t fuel_left_;
};

namespace engine {
class LockBook;
class FileStore;
}  // namespace engine
class WasmModuleCache;

// What one top-level resolution shares with the documents it includes: the
// budget, the files read so far (each read once), the compiled patterns (so a
// pattern used by many documents is compiled once, and all of them draw on one
// compile allowance), the lock files of "once" read so far, written back once
// when the resolution that made this state ends, and the marker modules loaded.
class ResolutionState {
 public:
  explicit ResolutionState(ResolutionBudget budget = ResolutionBudget());
  ~ResolutionState();
  ResolutionState(const ResolutionState&) = delete;
  ResolutionState& operator=(const ResolutionState&) = delete;

  ResolutionBudget budget;
  PatternCache patterns;
  engine::LockBook& locks() noexcept { return *locks_; }
  WasmModuleCache& wasm_modules() noexcept { return *wasm_modules_; }
  // The files read so far and the directories they are opened beneath.
  engine::FileStore& files() noexcept { return *files_; }

 private:
  std::unique_ptr<engine::FileStore> files_;
  std::unique_ptr<engine::LockBook> locks_;
  std::unique_ptr<WasmModuleCache> wasm_modules_;
};

// Rewrites `result.root` in place. Never fails: every problem ends as an error
// string in the key concerned (kivo/model/resolve_error.hpp), or is skipped silently (unreadable includes).
// Does nothing for a static document. When an installed Interrupt
// (kivo/interrupt.hpp) stops it, the tree is left partly resolved, for the
// caller to discard, and no lock file is written.
void resolve(ParseResult& result, const Options& options);

// The value at a dotted path. A key spelled exactly like the whole path wins
// over walking nested objects; there is no list indexing. The pointer is
// valid while `value` is unchanged.
const Value* deep_find(const Value& value, std::string_view path);

// The walk alone: one object key per "." segment from `value`.
const Value* walk_path(const Value& value, std::string_view path);

}  // namespace kivo
