// Writers from values to text: canonical JSON, KIVO text, the canonical
// formatter of KIVO text and tool-document reshaping.
#pragma once

#include <expected>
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

// Why a value has no KIVO text that reads back as itself.
struct WriteError {
  // Where: keys joined by ".", list positions as "[i]", a key that is not a
  // plain word as ["..."]; empty for the top level.
  std::string path;
  // "cannot write <what> at <path>: <reason>".
  std::string message;
};

// KIVO text of a document (an Object), keys sorted, two spaces per level,
// starting `depth` levels in. The text reads back as exactly `v`: strings
// the reader would retype are quoted, strings with a comment marker go into
// a block, an empty list is written "key:unique" and a non-finite float
// "key(float) nan". A value the text cannot carry is refused with its path:
// anything but an Object at the top, keys the reader would split, drop or
// take for a directive, lists inside lists, empty objects as list items,
// NaN or infinities as list items, strings whose lines a block would trim or
// skip, objects that hold entries more than 127 levels down (the reader
// keeps 128 open containers, the root included), and texts past the
// reader's input limits (16 MiB, 2,000,000 lines, 1 MiB blocks, 1,048,576
// list items).
std::expected<std::string, WriteError> serialize(const Value& v, int depth);

// The same text after `head` (directive lines, or nothing); the limits count
// the head too.
std::expected<std::string, WriteError> serialize_after(std::string_view head, const Value& v);

// The inline text of one scalar or list.
std::string format_primitive(const Value& v);

// Rewrites KIVO text into canonical layout without changing what it means.
std::string format_document(std::string_view text);

// Turns the root of a tool document into the call or schema shape.
Value reshape_tool_output(const Value& root, bool schema);

}  // namespace kivo
