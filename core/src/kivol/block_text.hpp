// The KIVO text of a record's block fields, as the writer puts it below
// the record line, and the pieces of it the writer's promotion rules share.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "kivo/model/value.hpp"

namespace kivo::kivol {

// Nesting depth beyond which block values are not written.
inline constexpr int kMaxBlockDepth = 128;

// Whether the KIVO text parser reads a line starting with `name` as a key
// line for that name: it skips lines starting with '#' or '!', rejects those
// starting with '(', '-', '/', ':' or '[', and drops the reserved keys.
bool block_key_ok(std::string_view name) noexcept;

// Shortest round-trip decimal without exponent, ".0" added when it has no
// '.'; nothing for a non-finite number.
void append_float(std::string& out, double f);

// The one-line KIVO text of a scalar for a block, or nothing when it has none.
std::optional<std::string> kivo_scalar(const Value& v);

// Writes block field `name` holding `v` as KIVO text at two spaces' indent:
// a scalar on its key line, an object as its key line and its entries in
// key order, a list as one item line each, a multi-line string as "|+"
// and its lines.
void write_block_field(std::string& out, std::string_view name, const Value& v);

}  // namespace kivo::kivol
