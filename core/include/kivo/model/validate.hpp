// Enforcement of declared constraints ("[min:1, required]") and type hints
// ("(int)"). One checker serves the active engine, which replaces a failing
// value in place by an error text of kind Constraint or Type
// (kivo/model/resolve_error.hpp), and the KIVOL reader, which reports a
// diagnostic instead. A `pattern` longer than MAX_PATTERN_BYTES
// (kivo/model/pattern.hpp), or that cannot be compiled within the
// PatternCache's allowances, checks nothing and is only recorded in the
// PatternCache.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "kivo/model/document.hpp"
#include "kivo/model/pattern.hpp"
#include "kivo/model/value.hpp"

namespace kivo {

// The rules of a Constraints record, in the order they are checked.
enum class ConstraintRule : std::uint8_t { Required, Type, Enum, Min, Max, Pattern };

// The first rule a value breaks.
struct ConstraintViolation {
  ConstraintRule rule = ConstraintRule::Required;
  // Min and Max: what was measured (a number, or a string's length in bytes).
  double measured = 0.0;
};

// Checks `v` against `c`: required (null or the empty string fails), type
// ("int", "float" (an Int passes), "bool", "string"; other names pass),
// enum (the value's text, floats in their shortest form, so 2.0 matches "2"),
// min and max (numbers, or string lengths in bytes; NaN never fails), then
// pattern (an unanchored search in strings). A pattern not applied is
// recorded in `patterns` under `key` and `line`.
std::optional<ConstraintViolation> check_constraints(const Value& v, const Constraints& c,
                                                     PatternCache& patterns, std::string_view key,
                                                     std::size_t line = 0);

// The text of a violation of `c` by the value of `name`, with the name and a
// type name between `quote` characters: "'port' value 5432 exceeds max 100",
// "`mode` must be one of [a|b]".
std::string violation_text(const ConstraintViolation& violation, const Constraints& c, std::string_view name,
                           char quote);

// Per-name merged constraints and per-name type hints: a declaration on a key
// applies to every key of that name at any depth.
using ConstraintMap = std::unordered_map<std::string, Constraints>;
using TypeHintMap = std::unordered_map<std::string, std::string>;

// Checks one key of one object against one record and stores the first
// failure as a Constraint error text. A missing key gets the required error
// only when `required` is set. A pattern not applied is recorded in
// `patterns` under `path` (the key's full path), or under the key when
// `path` is empty.
void validate_constraints(Object& object, std::string_view key, const Constraints& constraints,
                          PatternCache& patterns, std::string_view path = {});

// Walks the tree and checks every existing key whose name has an entry in
// `constraint_map`; values already holding a Constraint or Type error text
// are left alone. Iterative, so depth is not limited by the stack. A pattern
// not applied is recorded in `patterns` under the key name, which is what
// the declarations of `constraint_map` are merged by.
void validate_field_constraints(Value& root, const ConstraintMap& constraint_map, PatternCache& patterns);

// Walks the tree and replaces every value whose key name has a type hint
// ("int", "float", "bool", "string", "array", "object") it does not meet by
// a Type error text.
void validate_field_types(Value& root, const TypeHintMap& type_hints);

}  // namespace kivo
