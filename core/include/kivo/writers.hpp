// Writers from values to text: canonical JSON, KIVO text, the canonical
// formatter of KIVO text and tool-document reshaping.
#pragma once

#include <string>
#include <string_view>

#include "kivo/value.hpp"

namespace kivo {

inline constexpr int MAX_WRITE_DEPTH = 128;

// Compact JSON with byte-wise sorted keys; values deeper than 128 become null.
void write_json_depth(std::string& out, const Value& v, int depth);

// Convenience: canonical JSON of a whole value.
std::string to_canonical_json(const Value& v);

// Appends the canonical JSON form of a finite or non-finite double.
void append_json_float(std::string& out, double f);

// Appends `s` as a JSON string literal with the canonical escapes.
void append_json_string(std::string& out, std::string_view s);

// KIVO text of a value, keys sorted, two spaces per level.
std::string serialize(const Value& v, int depth);

// The inline text of one scalar or list.
std::string format_primitive(const Value& v);

// Rewrites KIVO text into canonical layout without changing what it means.
std::string format_document(std::string_view text);

// Turns the root of a tool document into the call or schema shape.
Value reshape_tool_output(const Value& root, bool schema);

}  // namespace kivo
