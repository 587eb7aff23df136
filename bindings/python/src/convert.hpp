// The one conversion between document values and Python objects, both ways,
// and the Python exceptions of the core's errors.
//
// Python to value: py_to_value_at. Value to Python: ValueToPy, which every
// producer of Python objects from values goes through (value_to_py for one
// value; the KIVOL record converter adds its record fast path on top of
// one). Text parsed straight into Python objects (py_sink.hpp) builds no
// value at all.
#pragma once

#include "py_ref.hpp"

#include <string_view>

#include "kivo/model/value.hpp"
#include "kivo/support/file_io.hpp"
#include "py_text.hpp"

namespace kivo::py {

// Deepest Python nesting py_to_value_at accepts (the argument is depth 0).
inline constexpr int MAX_PY_DEPTH = 128;

// Builds Python objects from values. Keys and short string values are shared
// through caches, so a converter that lives across many values (a stream, a
// whole document) reuses the same str objects. Every call returns a new
// reference, or null with an exception set (memory, or nesting past 1024
// levels, which no producer of values reaches).
class ValueToPy {
 public:
  ValueToPy() = default;
  ValueToPy(const ValueToPy&) = delete;
  ValueToPy& operator=(const ValueToPy&) = delete;

  // `depth` is the value's own nesting level, 0 for a root. Inline: the
  // record converter calls it for each field that is not a string, and an
  // out-of-line call per scalar cost it 5% of its instructions.
  PyObject* value(const Value& v, int depth = 0) {
    switch (v.tag()) {
      case Tag::String:
        return strings_.get(v.as_string());
      case Tag::Int:
        return PyLong_FromLongLong(v.as_int());
      case Tag::Float:
        return PyFloat_FromDouble(v.as_float());
      case Tag::Bool:
        return Py_NewRef(v.as_bool() ? Py_True : Py_False);
      case Tag::Null:
        return Py_NewRef(Py_None);
      case Tag::Array:
        return array(v.as_array(), depth);
      case Tag::Object:
        return object(v.as_object(), depth);
      case Tag::Secret:
        return PyUnicode_FromStringAndSize("[SECRET]", 8);
    }
    return Py_NewRef(Py_None);
  }
  PyObject* object(const Object& o, int depth);
  PyObject* array(const Array& a, int depth);

 private:
  KeyCache keys_;
  KeyCache strings_;
};

// A new Python object for the value. Fails only when memory runs out.
PyObject* value_to_py(const Value& v);

// Converts `obj` found at `depth` (0 for the argument itself) into `out`.
// False with a Python exception set when the object cannot be represented.
bool py_to_value_at(PyObject* obj, int depth, Value& out);

// Raises ValueError with the text.
void raise_value_error(std::string_view message);

// True when the parser reads all of `text`; else false with ValueError
// naming the input limit and the text's size (kivo/api/input_limits.hpp).
bool ensure_fits(std::string_view text);

// Raises OSError for a failed file operation, as the interpreter's own file
// functions do: with an error number, OSError(errno, text, filename), so the
// interpreter picks the matching subclass (FileNotFoundError, ...) and sets
// errno, strerror ("description (os error N)") and filename (when given);
// without one, a plain OSError with the text.
void raise_file_error(const FileError& err, PyObject* filename = nullptr);

// OSError(code, strerror, filename); `filename` may be null.
void raise_os_error(int code, std::string_view strerror, PyObject* filename);

}  // namespace kivo::py
