#include "convert.hpp"

#include <cstdint>
#include <cstring>

#include "frame.hpp"
#include "kivo/api/input_limits.hpp"

namespace kivo::py {
namespace {

// Values never nest this deep (every producer stops near 129 levels); the
// cap only keeps the recursion bounded.
constexpr int kMaxValueDepth = 1024;

PyObject* too_deep() {
  PyErr_SetString(PyExc_RecursionError, "KIVO value nests too deeply to convert");
  return nullptr;
}

// The type's short name (its __name__ unless reassigned).
const char* short_type_name(PyObject* o) {
  const char* name = Py_TYPE(o)->tp_name;
  const char* dot = std::strrchr(name, '.');
  return dot != nullptr ? dot + 1 : name;
}

// After a failed numeric conversion: true when the attempt may be dropped and
// the next rule tried; MemoryError and non-Exception errors (interrupts) go on.
bool drop_conversion_error() {
  if (PyErr_ExceptionMatches(PyExc_Exception) && !PyErr_ExceptionMatches(PyExc_MemoryError)) {
    PyErr_Clear();
    return true;
  }
  return false;
}

bool int_out_of_range() {
  PyErr_SetString(PyExc_ValueError, "integer is outside the i64 range KIVO can represent");
  return false;
}

bool int_value(PyObject* o, Value& out) {
  int overflow = 0;
  long long v = PyLong_AsLongLongAndOverflow(o, &overflow);
  if (overflow != 0) return int_out_of_range();
  if (v == -1 && PyErr_Occurred()) return false;
  out = Value(static_cast<std::int64_t>(v));
  return true;
}

bool str_value(PyObject* o, Value& out) {
  Py_ssize_t len = 0;
  const char* s = PyUnicode_AsUTF8AndSize(o, &len);  // lone surrogates raise here
  if (s == nullptr) return false;
  out = Value(std::string_view(s, static_cast<std::size_t>(len)));
  return true;
}

bool list_value(PyObject* o, int depth, Value& out) {
  Array arr;
  arr.reserve(static_cast<std::size_t>(PyList_GET_SIZE(o)));
  // Re-read the size each step and hold each item: element conversion may
  // run Python code (__index__, __float__) that changes the list.
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(o); ++i) {
    Ref item(PyList_GetItemRef(o, i));
    if (!item) return false;
    Value v;
    if (!py_to_value_at(item.get(), depth + 1, v)) return false;
    arr.push_back(std::move(v));
  }
  out = Value(std::move(arr));
  return true;
}

bool tuple_value(PyObject* o, int depth, Value& out) {
  Py_ssize_t n = PyTuple_GET_SIZE(o);
  Array arr;
  arr.reserve(static_cast<std::size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    Value v;
    if (!py_to_value_at(PyTuple_GET_ITEM(o, i), depth + 1, v)) return false;
    arr.push_back(std::move(v));
  }
  out = Value(std::move(arr));
  return true;
}

bool dict_value(PyObject* o, int depth, Value& out) {
  Object obj;
  bool ok = false;
  Py_BEGIN_CRITICAL_SECTION(o);
  // No C++ exception may leave the critical section.
  ok = guard([&] {
         obj.reserve(static_cast<std::size_t>(PyDict_GET_SIZE(o)));
         Py_ssize_t pos = 0;
         PyObject* key;
         PyObject* value;
         while (PyDict_Next(o, &pos, &key, &value)) {
           if (!PyUnicode_Check(key)) {
             PyErr_Format(PyExc_TypeError, "'%s' object is not an instance of 'str'", short_type_name(key));
             return -1;
           }
           Ref k = Ref::borrow(key);
           Ref val = Ref::borrow(value);
           Py_ssize_t klen = 0;
           const char* ks = PyUnicode_AsUTF8AndSize(key, &klen);
           Value v;
           if (ks == nullptr || !py_to_value_at(val.get(), depth + 1, v)) return -1;
           obj.insert(std::string_view(ks, static_cast<std::size_t>(klen)), std::move(v));
         }
         return 0;
       }) == 0;
  Py_END_CRITICAL_SECTION();
  if (ok) out = Value(std::move(obj));
  return ok;
}

}  // namespace

PyObject* ValueToPy::object(const Object& o, int depth) {
  if (depth > kMaxValueDepth) return too_deep();
#if PY_VERSION_HEX < 0x030F0000
  Ref dict(_PyDict_NewPresized(static_cast<Py_ssize_t>(o.size())));
#else
  Ref dict(PyDict_New());
#endif
  if (!dict) return nullptr;
  for (const auto& [key, val] : o) {
    Ref k(keys_.get(key));
    if (!k) return nullptr;
    Ref item(value(val, depth + 1));
    if (!item || PyDict_SetItem(dict.get(), k.get(), item.get()) < 0) return nullptr;
  }
  return dict.release();
}

PyObject* ValueToPy::array(const Array& a, int depth) {
  if (depth > kMaxValueDepth) return too_deep();
  Ref list(PyList_New(static_cast<Py_ssize_t>(a.size())));
  if (!list) return nullptr;
  Py_ssize_t i = 0;
  for (const Value& el : a) {
    PyObject* item = value(el, depth + 1);
    if (item == nullptr) return nullptr;
    PyList_SET_ITEM(list.get(), i++, item);
  }
  return list.release();
}

PyObject* value_to_py(const Value& v) { return ValueToPy().value(v); }

bool py_to_value_at(PyObject* obj, int depth, Value& out) {
  if (depth > MAX_PY_DEPTH) {
    PyErr_Format(PyExc_ValueError, "value nests deeper than %d levels, or contains a reference cycle",
                 MAX_PY_DEPTH);
    return false;
  }
  PyTypeObject* type = Py_TYPE(obj);
  // Exact built-in types first: none of them matches an earlier rule than its
  // own, so the order below is kept.
  if (type == &PyUnicode_Type) return str_value(obj, out);
  if (type == &PyDict_Type) return dict_value(obj, depth, out);
  if (type == &PyList_Type) return list_value(obj, depth, out);
  if (type == &PyLong_Type) return int_value(obj, out);
  if (type == &PyFloat_Type) {
    out = Value(PyFloat_AS_DOUBLE(obj));
    return true;
  }
  if (obj == Py_None) {
    out = Value(nullptr);
    return true;
  }
  if (type == &PyBool_Type) {
    out = Value(obj == Py_True);
    return true;
  }
  if (type == &PyTuple_Type) return tuple_value(obj, depth, out);

  // Anything else, rule by rule.
  PyNumberMethods* num = type->tp_as_number;
  if (PyLong_Check(obj)) return int_value(obj, out);  // int subclasses: out of range is an error
  if (num != nullptr && num->nb_index != nullptr) {
    Ref index(PyNumber_Index(obj));
    if (index) {
      int overflow = 0;
      long long v = PyLong_AsLongLongAndOverflow(index.get(), &overflow);
      if (overflow == 0 && !(v == -1 && PyErr_Occurred())) {
        out = Value(static_cast<std::int64_t>(v));
        return true;
      }
      if (overflow == 0 && !drop_conversion_error()) return false;
    } else if (!drop_conversion_error()) {
      return false;
    }
  }
  if (PyFloat_Check(obj)) {
    out = Value(PyFloat_AS_DOUBLE(obj));
    return true;
  }
  if (num != nullptr && (num->nb_float != nullptr || num->nb_index != nullptr)) {
    double d = PyFloat_AsDouble(obj);
    if (!(d == -1.0 && PyErr_Occurred())) {
      out = Value(d);
      return true;
    }
    if (!drop_conversion_error()) return false;
  }
  if (PyUnicode_Check(obj)) return str_value(obj, out);
  if (PyList_Check(obj)) return list_value(obj, depth, out);
  if (PyTuple_Check(obj)) return tuple_value(obj, depth, out);
  if (PyDict_Check(obj)) return dict_value(obj, depth, out);
  PyErr_Format(PyExc_TypeError,
               "cannot convert %s to a KIVO value; pass a str, int, float, bool, None, list, tuple "
               "or dict",
               short_type_name(obj));
  return false;
}

void raise_value_error(std::string_view message) {
  Ref text(text_to_py(message));
  if (text) PyErr_SetObject(PyExc_ValueError, text.get());
}

bool ensure_fits(std::string_view text) {
  auto fits = check_input_limits(text);
  if (!fits) raise_value_error(fits.error().message);
  return fits.has_value();
}

void raise_os_error(int code, std::string_view strerror, PyObject* filename) {
  Ref text(text_to_py(strerror));
  if (!text) return;
  Ref args(filename != nullptr ? Py_BuildValue("(iOO)", code, text.get(), filename)
                               : Py_BuildValue("(iO)", code, text.get()));
  // Raised as OSError(*args): the interpreter picks the subclass for the number.
  if (args) PyErr_SetObject(PyExc_OSError, args.get());
}

void raise_file_error(const FileError& err, PyObject* filename) {
  if (err.code == 0) {
    // A failure that is not the system's (text that is not UTF-8) has no
    // number, and an OSError with a filename but no number would read
    // "[Errno None] ...": the text alone.
    Ref text(text_to_py(err.description));
    if (text) PyErr_SetObject(PyExc_OSError, text.get());
    return;
  }
  raise_os_error(err.code, err.message(), filename);
}

}  // namespace kivo::py
