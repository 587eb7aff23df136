// Records the parser produces beside the value tree, and the settings of one
// parse-and-resolve call.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "kivo/pattern.hpp"
#include "kivo/value.hpp"

namespace kivo {

// A parsed bracket declaration such as "[min:1, max:65535, required]".
struct Constraints {
  std::optional<double> min;
  std::optional<double> max;
  std::optional<std::string> type_name;
  bool required = false;
  bool readonly = false;
  std::optional<std::string> pattern;
  std::optional<std::vector<std::string>> enum_values;

  friend bool operator==(const Constraints&, const Constraints&) = default;
};

// What the parser records for one key of an active document.
struct Meta {
  std::vector<std::string> markers;
  std::vector<std::string> args;
  std::optional<std::string> type_hint;
  std::optional<Constraints> constraints;

  friend bool operator==(const Meta&, const Meta&) = default;
};

struct UseDirective {
  std::string package;
  std::string alias;
  friend bool operator==(const UseDirective&, const UseDirective&) = default;
};

struct IncludeDirective {
  std::string path;
  std::string alias;
  friend bool operator==(const IncludeDirective&, const IncludeDirective&) = default;
};

enum class Mode : std::uint8_t { Static = 0, Active = 1 };

// Path of the enclosing object keys ("" at top level) -> key -> Meta.
using MetaMap = std::unordered_map<std::string, std::unordered_map<std::string, Meta>>;

struct ParseResult {
  std::vector<IncludeDirective> includes;
  std::vector<UseDirective> uses;
  Value root = Value::empty_object();
  MetaMap metadata;
  Mode mode = Mode::Static;
  bool locked = false;
  bool tool = false;
  bool schema = false;
  bool llm = false;
  bool truncated = false;
  // Set by resolution: the `pattern` constraints that were not applied, in
  // this document and in the documents it included.
  std::vector<SkippedPattern> skipped_patterns;
};

class WasmMarkerRuntime;  // owned by the engine; shared by copies of Options
class ResolutionState;    // one per top-level resolution, shared by its nested ones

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
};

}  // namespace kivo
