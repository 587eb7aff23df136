// Enforcement of declared constraints ("[min:1, required]") and type hints
// ("(int)") on resolved values. A failed check replaces the value, in place,
// by a "CONSTRAINT_ERR: " or "TYPE_ERR: " string; nothing else is reported.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "kivo/document.hpp"
#include "kivo/value.hpp"

namespace kivo {

// Per-name merged constraints and per-name type hints: a declaration on a key
// applies to every key of that name at any depth.
using ConstraintMap = std::unordered_map<std::string, Constraints>;
using TypeHintMap = std::unordered_map<std::string, std::string>;

// Patterns longer than this are not applied.
inline constexpr std::size_t MAX_PATTERN_BYTES = 256;

// Compiled `pattern` constraints of one resolution, so each distinct pattern
// is compiled once however many values it checks. Create one per resolve call
// and hand it to every check of that call. Not thread-safe.
class PatternCache {
 public:
  PatternCache();
  ~PatternCache();
  PatternCache(const PatternCache&) = delete;
  PatternCache& operator=(const PatternCache&) = delete;

  // Unanchored search of `pattern` in `text`; nullopt when the pattern is not
  // applied (longer than MAX_PATTERN_BYTES, or it does not compile).
  std::optional<bool> search(std::string_view pattern, std::string_view text);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Checks one key of one object against one record (required, type, enum,
// bounds, pattern, in that order; the first failure is stored). A missing key
// gets the required error only when `required` is set.
void validate_constraints(Object& object, std::string_view key, const Constraints& constraints,
                          PatternCache& patterns);

// Walks the tree and checks every existing key whose name has an entry in
// `constraint_map`; values already holding a CONSTRAINT_ERR or TYPE_ERR text
// are left alone. Iterative, so depth is not limited by the stack.
void validate_field_constraints(Value& root, const ConstraintMap& constraint_map,
                                PatternCache& patterns);

// Walks the tree and replaces every value whose key name has a type hint
// ("int", "float", "bool", "string", "array", "object") it does not meet.
void validate_field_types(Value& root, const TypeHintMap& type_hints);

// Name of a value's type in messages: "string", "int", ..., "secret".
std::string_view value_type_name(const Value& v) noexcept;

}  // namespace kivo
