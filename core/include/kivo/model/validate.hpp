// Enforcement of declared constraints ("[min:1, required]") and type hints
// ("(int)") on resolved values. A failed check replaces the value, in place,
// by a "CONSTRAINT_ERR: " or "TYPE_ERR: " string. A `pattern` that cannot be
// applied checks nothing and is only recorded in the PatternCache.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "kivo/model/document.hpp"
#include "kivo/model/pattern.hpp"
#include "kivo/model/value.hpp"

namespace kivo {

// Per-name merged constraints and per-name type hints: a declaration on a key
// applies to every key of that name at any depth.
using ConstraintMap = std::unordered_map<std::string, Constraints>;
using TypeHintMap = std::unordered_map<std::string, std::string>;

// Checks one key of one object against one record (required, type, enum,
// bounds, pattern, in that order; the first failure is stored). A missing key
// gets the required error only when `required` is set. A pattern not applied
// is recorded in `patterns` under `path` (the key's full path), or under the
// key when `path` is empty.
void validate_constraints(Object& object, std::string_view key, const Constraints& constraints,
                          PatternCache& patterns, std::string_view path = {});

// Walks the tree and checks every existing key whose name has an entry in
// `constraint_map`; values already holding a CONSTRAINT_ERR or TYPE_ERR text
// are left alone. Iterative, so depth is not limited by the stack. A pattern
// not applied is recorded in `patterns` under the key name, which is what
// the declarations of `constraint_map` are merged by.
void validate_field_constraints(Value& root, const ConstraintMap& constraint_map,
                                PatternCache& patterns);

// Walks the tree and replaces every value whose key name has a type hint
// ("int", "float", "bool", "string", "array", "object") it does not meet.
void validate_field_types(Value& root, const TypeHintMap& type_hints);

// Name of a value's type in messages: "string", "int", ..., "secret".
std::string_view value_type_name(const Value& v) noexcept;

}  // namespace kivo
