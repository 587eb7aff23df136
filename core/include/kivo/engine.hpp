// The active engine: resolution of an `!active` document's markers,
// includes, packages, placeholders and declared constraints.
#pragma once

#include <optional>
#include <string_view>

#include "kivo/document.hpp"
#include "kivo/value.hpp"

namespace kivo {

// Rewrites `result.root` in place. Never fails: every problem ends as an error
// string in the key concerned, or is skipped silently (unreadable includes).
// Does nothing for a static document.
void resolve(ParseResult& result, const Options& options);

// The value at a dotted path. A key spelled exactly like the whole path wins
// over walking nested objects; there is no list indexing.
std::optional<Value> deep_get(const Value& value, std::string_view path);

// Same lookup without the copy; the pointer is valid while `value` is unchanged.
const Value* deep_find(const Value& value, std::string_view path);

// The walk alone: one object key per "." segment from `value`.
const Value* walk_path(const Value& value, std::string_view path);

}  // namespace kivo
