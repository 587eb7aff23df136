// The receiver of the tree the text parser builds. The parser decides what
// goes where; a sink only makes the containers and scalars, so a caller can
// build its own objects straight from the text without an intermediate
// Value tree.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "kivo/text/cast.hpp"

namespace kivo {

class TreeSink {
 public:
  // An object or array of the sink. The parser never passes a null handle;
  // a sink returns null for a container it cannot make or reach, and the
  // parser then drops whatever would have gone into it.
  //
  // Object handles stay valid while the object is in the tree: the parser
  // only replaces an entry of the object at the top of its stack, so an
  // object it still holds is never replaced. Array handles are used at once
  // and may move when the object holding them gains an entry.
  using Handle = void*;

  virtual ~TreeSink() = default;

  // The document's root object.
  virtual Handle root() = 0;

  // Each put stores under `key` in object `obj`; an existing entry of that
  // key is replaced in its place, a new one goes after the others.
  virtual void put_scalar(Handle obj, std::string_view key, const ScalarView& v) = 0;
  // An empty object; returns its handle. `size_hint` is how many entries it
  // will likely get (0 when unknown); a sink may ignore it.
  virtual Handle put_object(Handle obj, std::string_view key, std::size_t size_hint) = 0;
  virtual void put_array(Handle obj, std::string_view key) = 0;
  // The text of a closed multi-line block; the sink may keep the string.
  virtual void put_block(Handle obj, std::string_view key, std::string text) = 0;

  // The array under `key` in `obj`, after inserting an empty array when the
  // key is absent; null when the entry holds something else.
  virtual Handle list_array(Handle obj, std::string_view key) = 0;
  virtual std::size_t array_size(Handle arr) = 0;
  virtual void append_scalar(Handle arr, const ScalarView& v) = 0;
  // Appends an empty object and returns its handle.
  virtual Handle append_object(Handle arr, std::size_t size_hint) = 0;

  // Element `index` of the array under `key` in `obj` when that element is
  // an object; null otherwise.
  virtual Handle item_object(Handle obj, std::string_view key, std::size_t index) = 0;

  // Entries an object holds, for the size hints; 0 when the sink does not say.
  virtual std::size_t object_size(Handle obj) { return 0; }
};

}  // namespace kivo
