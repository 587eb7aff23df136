// KIVO text of a document value that reads back as exactly that value.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "kivo/model/value.hpp"

namespace kivo {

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

}  // namespace kivo
