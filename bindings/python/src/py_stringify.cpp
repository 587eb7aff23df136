// The walk behind stringify. Exact built-in types (dict, list, tuple, str,
// int, float, bool, None) are reported to the emitter as they are met; any
// other object goes through py_to_value_at, so every conversion rule stays in
// one place. When anything fails (a conversion error or a refused text), the
// object is converted and written again the tree's way, which gives exactly
// the exception that way gives: conversion errors before writing errors, and
// the first of them in the objects' own order rather than the text's.
#include "py_stringify.hpp"

#include <cstdint>
#include <string_view>
#include <vector>

#include "convert.hpp"
#include "frame.hpp"
#include "kivo/text/emitter.hpp"
#include "kivo/text/parser.hpp"
#include "kivo/text/serialize.hpp"

namespace kivo::py {
namespace {

class Walker {
 public:
  // False when the walk stopped: an exception may be set, or the emitter
  // refused the text.
  bool walk(PyObject* obj, int depth) {
    if (depth > MAX_PY_DEPTH) return false;
    PyTypeObject* type = Py_TYPE(obj);
    if (type == &PyUnicode_Type) {
      std::string_view s;
      return utf8(obj, s) && emitter_.string(s);
    }
    if (type == &PyDict_Type) return dict(obj, depth);
    if (type == &PyList_Type) return list(obj, depth);
    if (type == &PyLong_Type) {
      int overflow = 0;
      const long long v = PyLong_AsLongLongAndOverflow(obj, &overflow);
      if (overflow != 0 || (v == -1 && PyErr_Occurred())) return false;
      return emitter_.integer(static_cast<std::int64_t>(v));
    }
    if (type == &PyFloat_Type) return emitter_.real(PyFloat_AS_DOUBLE(obj));
    if (obj == Py_None) return emitter_.null();
    if (type == &PyBool_Type) return emitter_.boolean(obj == Py_True);
    if (type == &PyTuple_Type) return tuple(obj, depth);
    Value v;
    return py_to_value_at(obj, depth, v) && report(v);
  }

  std::expected<std::string, WriteError> finish() { return emitter_.finish(); }

 private:
  // The keys and values of one dict being written, kept per nesting level so
  // their arrays are reused from dict to dict.
  struct Level {
    std::vector<Ref> items;  // key, value, key, value, ...
    std::vector<std::string_view> keys;
    std::vector<std::uint32_t> order;
  };

  static bool utf8(PyObject* str, std::string_view& out) {
    if (PyUnicode_IS_COMPACT_ASCII(str)) {
      out = std::string_view(static_cast<const char*>(PyUnicode_DATA(str)),
                             static_cast<std::size_t>(PyUnicode_GET_LENGTH(str)));
      return true;
    }
    Py_ssize_t len = 0;
    const char* s = PyUnicode_AsUTF8AndSize(str, &len);  // lone surrogates raise here
    if (s == nullptr) return false;
    out = std::string_view(s, static_cast<std::size_t>(len));
    return true;
  }

  bool dict(PyObject* obj, int depth) {
    if (levels_.size() <= static_cast<std::size_t>(depth))
      levels_.resize(static_cast<std::size_t>(depth) + 1);
    Level& level = levels_[static_cast<std::size_t>(depth)];
    level.items.clear();
    level.keys.clear();
    bool ok = true;
    Py_BEGIN_CRITICAL_SECTION(obj);
    // No C++ exception may leave the critical section.
    ok = guard([&] {
           level.items.reserve(static_cast<std::size_t>(PyDict_GET_SIZE(obj)) * 2);
           Py_ssize_t pos = 0;
           PyObject* key;
           PyObject* value;
           while (PyDict_Next(obj, &pos, &key, &value)) {
             if (!PyUnicode_Check(key)) return -1;  // the tree's way names the key's type
             level.items.push_back(Ref::borrow(key));
             level.items.push_back(Ref::borrow(value));
           }
           return 0;
         }) == 0;
    Py_END_CRITICAL_SECTION();
    if (!ok) return false;
    const std::size_t n = level.items.size() / 2;
    for (std::size_t k = 0; k < n; ++k) {
      std::string_view key;
      if (!utf8(level.items[2 * k].get(), key)) return false;
      level.keys.push_back(key);
    }
    level.order.resize(n);
    if (!emitter_.begin_object(level.keys, level.order)) return false;
    // `level` may move when deeper levels are added: index it afresh.
    for (std::size_t k = 0; k < n; ++k) {
      Level& here = levels_[static_cast<std::size_t>(depth)];
      PyObject* value = here.items[2 * here.order[k] + 1].get();
      if (!walk(value, depth + 1)) return false;
    }
    return emitter_.end_object();
  }

  bool list(PyObject* obj, int depth) {
    const auto n = static_cast<std::size_t>(PyList_GET_SIZE(obj));
    if (!emitter_.begin_list(n)) return false;
    // The size is read again at each step and each item held, as the tree's
    // way does: converting an item may run Python code that changes the
    // list. The items written are then the ones it would convert; the
    // starting size only decides what it decides there too (empty or not),
    // unless the list crossed the item limit meanwhile.
    std::size_t i = 0;
    for (; i < static_cast<std::size_t>(PyList_GET_SIZE(obj)); ++i) {
      Ref item(PyList_GetItemRef(obj, static_cast<Py_ssize_t>(i)));
      if (!item || !walk(item.get(), depth + 1)) return false;
    }
    if (i != n && (i > MAX_LIST_ELEMENTS || n > MAX_LIST_ELEMENTS)) return false;
    return emitter_.end_list();
  }

  bool tuple(PyObject* obj, int depth) {
    const Py_ssize_t n = PyTuple_GET_SIZE(obj);
    if (!emitter_.begin_list(static_cast<std::size_t>(n))) return false;
    for (Py_ssize_t i = 0; i < n; ++i) {
      if (!walk(PyTuple_GET_ITEM(obj, i), depth + 1)) return false;
    }
    return emitter_.end_list();
  }

  // A value converted by py_to_value_at, reported as the objects would be.
  bool report(const Value& v) {
    switch (v.tag()) {
      case Tag::String:
        return emitter_.string(v.as_string());
      case Tag::Int:
        return emitter_.integer(v.as_int());
      case Tag::Float:
        return emitter_.real(v.as_float());
      case Tag::Bool:
        return emitter_.boolean(v.as_bool());
      case Tag::Null:
      case Tag::Secret:
        return emitter_.null();
      case Tag::Array: {
        if (!emitter_.begin_list(v.as_array().size())) return false;
        for (const Value& item : v.as_array()) {
          if (!report(item)) return false;
        }
        return emitter_.end_list();
      }
      case Tag::Object: {
        const Object& o = v.as_object();
        std::vector<std::string_view> keys;
        keys.reserve(o.size());
        for (const auto& entry : o) keys.push_back(entry.first);
        std::vector<std::uint32_t> order(keys.size());
        if (!emitter_.begin_object(keys, order)) return false;
        for (std::uint32_t at : order) {
          if (!report(o.entries()[at].second)) return false;
        }
        return emitter_.end_object();
      }
    }
    return false;
  }

  TextEmitter emitter_;
  std::vector<Level> levels_;
};

// The tree's way: convert, then serialize.
PyObject* stringify_through_value(PyObject* obj) {
  Value value;
  if (!py_to_value_at(obj, 0, value)) return nullptr;
  auto text = serialize(value, 0);
  if (!text) {
    raise_value_error(text.error().message);
    return nullptr;
  }
  return text_to_py(*text);
}

}  // namespace

PyObject* stringify_to_py(PyObject* obj) {
  {
    Walker walker;
    if (walker.walk(obj, 0)) {
      auto text = walker.finish();
      if (text) return text_to_py(*text);
    }
  }
  if (PyErr_Occurred()) {
    // MemoryError and interrupts are not the object's fault: they stand.
    if (!PyErr_ExceptionMatches(PyExc_Exception) || PyErr_ExceptionMatches(PyExc_MemoryError)) return nullptr;
    PyErr_Clear();
  }
  return stringify_through_value(obj);
}

}  // namespace kivo::py
