// A parsed document: the value tree, its directives and flags, and for an
// active document what each key declares (markers, type hint, constraints).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "kivo/model/pattern.hpp"
#include "kivo/model/value.hpp"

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

}  // namespace kivo
