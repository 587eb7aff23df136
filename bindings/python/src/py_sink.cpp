/*
 * Implements the sink the parser drives to build Python dicts, lists and scalars directly. Each
 * put stores a new object in its parent dict and returns it as a borrowed handle. After the first
 * failed Python call, failed_ is set and the building calls make nothing more, so finish() reports
 * that one error. list_array remembers the last list it found, and put forgets it when that same
 * key is overwritten.
 */
#include "py_sink.hpp"

#include "frame.hpp"
#include "kivo/api/documents.hpp"

namespace kivo::py {
namespace {

// Below this many entries a presized dict is no larger than a fresh one.
constexpr std::size_t kPresizeFrom = 6;

PyObject* new_dict(std::size_t size_hint) {
#if PY_VERSION_HEX < 0x030F0000
  // Presizing uses a private CPython call, compiled only before 3.15; smaller hints and newer
  // versions get a plain dict.
  if (size_hint >= kPresizeFrom) return _PyDict_NewPresized(static_cast<Py_ssize_t>(size_hint));
#endif
  return PyDict_New();
}

inline PyObject* as_py(TreeSink::Handle h) noexcept { return static_cast<PyObject*>(h); }

}  // namespace

PySink::PySink() : root_(PyDict_New()) {
  if (!root_) failed_ = true;
}

PyObject* PySink::finish() {
  if (failed_) {
    // A failure with no exception set becomes MemoryError, so nullptr always comes with an
    // exception.
    if (!PyErr_Occurred()) PyErr_NoMemory();
    return nullptr;
  }
  return root_.release();
}

PyObject* PySink::scalar(const ScalarView& v) {
  switch (v.tag) {
    case Tag::String:
      return values_.get(v.text);
    case Tag::Int:
      return PyLong_FromLongLong(v.i);
    case Tag::Float:
      return PyFloat_FromDouble(v.f);
    case Tag::Bool:
      return Py_NewRef(v.b ? Py_True : Py_False);
    default:
      return Py_NewRef(Py_None);
  }
}

PyObject* PySink::put(Handle obj, std::string_view key, PyObject* value) {
  Ref val(value);
  if (!val) {
    fail();
    return nullptr;
  }
  // Overwriting the cached key would leave last_list_ naming a list the dict no longer holds, so
  // the cache is dropped first.
  if (obj == last_dict_.get() && key == last_key_) forget_list();
  Ref k(keys_.get(key));
  if (!k || PyDict_SetItem(as_py(obj), k.get(), val.get()) < 0) {
    fail();
    return nullptr;
  }
  // val's reference is dropped at scope end; the dict's own reference keeps the object alive.
  return val.get();  // the dict holds it now
}

void PySink::put_scalar(Handle obj, std::string_view key, const ScalarView& v) {
  if (!failed_) put(obj, key, scalar(v));
}

TreeSink::Handle PySink::put_object(Handle obj, std::string_view key, std::size_t size_hint) {
  return failed_ ? nullptr : put(obj, key, new_dict(size_hint));
}

void PySink::put_array(Handle obj, std::string_view key) {
  if (!failed_) put(obj, key, PyList_New(0));
}

void PySink::put_block(Handle obj, std::string_view key, std::string text) {
  if (!failed_) put(obj, key, text_to_py(text));
}

// The value under key, borrowed; null when absent or after a failure.
PyObject* PySink::lookup(Handle obj, std::string_view key) {
  Ref k(keys_.get(key));
  if (!k) {
    fail();
    return nullptr;
  }
  // Exact str keys compare without running Python code.
  PyObject* v = PyDict_GetItemWithError(as_py(obj), k.get());
  // Null without an exception means the key is absent, which is not a failure.
  if (v == nullptr && PyErr_Occurred()) fail();
  return v;
}

TreeSink::Handle PySink::list_array(Handle obj, std::string_view key) {
  if (failed_) return nullptr;
  // For three items of list "a" in a row, only the first call looks up or creates the list; the
  // next two return last_list_.
  if (obj == last_dict_.get() && key == last_key_) return last_list_.get();
  PyObject* v = lookup(obj, key);
  if (v == nullptr && !failed_) v = put(obj, key, PyList_New(0));
  // A present value that is not an exact list yields null without marking failure.
  if (v == nullptr || !PyList_CheckExact(v)) return nullptr;
  // Strong references keep the dict alive, so its address cannot be reused by another dict and
  // falsely match.
  last_dict_ = Ref::borrow(as_py(obj));
  last_list_ = Ref::borrow(v);
  last_key_ = key;
  return v;
}

std::size_t PySink::array_size(Handle arr) { return static_cast<std::size_t>(PyList_GET_SIZE(as_py(arr))); }

void PySink::append_scalar(Handle arr, const ScalarView& v) {
  if (failed_) return;
  Ref val(scalar(v));
  if (!val || PyList_Append(as_py(arr), val.get()) < 0) fail();
}

TreeSink::Handle PySink::append_object(Handle arr, std::size_t size_hint) {
  if (failed_) return nullptr;
  Ref d(new_dict(size_hint));
  if (!d || PyList_Append(as_py(arr), d.get()) < 0) {
    fail();
    return nullptr;
  }
  return d.get();  // the list holds it now
}

TreeSink::Handle PySink::item_object(Handle obj, std::string_view key, std::size_t index) {
  if (failed_) return nullptr;
  PyObject* v = lookup(obj, key);
  if (v == nullptr || !PyList_CheckExact(v)) return nullptr;
  // An out-of-range index or a non-dict item yields null without marking failure.
  if (index >= static_cast<std::size_t>(PyList_GET_SIZE(v))) return nullptr;
  PyObject* item = PyList_GET_ITEM(v, static_cast<Py_ssize_t>(index));
  return PyDict_CheckExact(item) ? item : nullptr;
}

std::size_t PySink::object_size(Handle obj) { return static_cast<std::size_t>(PyDict_GET_SIZE(as_py(obj))); }

PyObject* parse_to_py(std::string_view text) {
  CollectorPause pause;
  PySink sink;
  parse_root_into(text, sink);
  return sink.finish();
}

}  // namespace kivo::py
