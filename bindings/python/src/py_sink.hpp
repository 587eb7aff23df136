// Builds Python dicts, lists and scalars straight from KIVO text: the parser
// calls this sink instead of making a Value tree that would then be copied.
#pragma once

#include "py_ref.hpp"

#include <string>
#include <string_view>

#include "kivo/text/tree_sink.hpp"
#include "py_text.hpp"

namespace kivo::py {

// Handles are borrowed dict and list pointers: each container is owned by
// the one holding it, and the parser never replaces a container it still
// holds. On the first Python error (memory) the sink records it and makes
// nothing more; finish() then raises it.
class PySink final : public TreeSink {
 public:
  PySink();
  PySink(const PySink&) = delete;
  PySink& operator=(const PySink&) = delete;

  // The root dict (a new reference), or nullptr with the recorded error set.
  PyObject* finish();

  Handle root() override { return root_.get(); }
  void put_scalar(Handle obj, std::string_view key, const ScalarView& v) override;
  Handle put_object(Handle obj, std::string_view key, std::size_t size_hint) override;
  void put_array(Handle obj, std::string_view key) override;
  void put_block(Handle obj, std::string_view key, std::string text) override;
  Handle list_array(Handle obj, std::string_view key) override;
  std::size_t array_size(Handle arr) override;
  void append_scalar(Handle arr, const ScalarView& v) override;
  Handle append_object(Handle arr, std::size_t size_hint) override;
  Handle item_object(Handle obj, std::string_view key, std::size_t index) override;
  std::size_t object_size(Handle obj) override;

 private:
  PyObject* scalar(const ScalarView& v);
  // Stores `value` (a new reference, may be null after a failure) under key;
  // returns the stored object, borrowed, or null.
  PyObject* put(Handle obj, std::string_view key, PyObject* value);
  PyObject* lookup(Handle obj, std::string_view key);
  bool fail() noexcept {
    failed_ = true;
    return false;
  }
  void forget_list() noexcept {
    last_dict_.reset();
    last_list_.reset();
    last_key_ = {};
  }

  // The list list_array found last: the items of one list come in a row.
  // The references keep the dict's address from being reused; a put under
  // the same key forgets the list.
  Ref last_dict_;
  Ref last_list_;
  std::string_view last_key_;

  Ref root_;
  KeyCache keys_;
  // Short values repeat as often as keys (enum-like words, names of kinds),
  // and a shared str saves both the allocation and the free.
  KeyCache values_;
  bool failed_ = false;
};

// parse: the root of `text`, parsed as parse_root parses it, as a new dict;
// nullptr with an exception set when memory runs out.
PyObject* parse_to_py(std::string_view text);

}  // namespace kivo::py
