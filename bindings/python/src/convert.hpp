// Conversions between Python objects and document values, the hexadecimal
// decoder of the hex-based functions, and the mapping of core errors to
// Python exceptions.
#pragma once

#include "py_ref.hpp"

#include <string>
#include <string_view>

#include "kivo/support/file_io.hpp"
#include "kivo/model/value.hpp"

namespace kivo::py {

// Deepest Python nesting py_to_value_at accepts (the argument is depth 0).
inline constexpr int MAX_PY_DEPTH = 128;

// A new Python object for the value. Fails only when memory runs out.
PyObject* value_to_py(const Value& v);

// A new str from UTF-8 text. Invalid sequences, which text from Python never
// has, are replaced rather than raised.
PyObject* text_to_py(std::string_view text);

// Converts `obj` found at `depth` (0 for the argument itself) into `out`.
// False with a Python exception set when the object cannot be represented.
bool py_to_value_at(PyObject* obj, int depth, Value& out);

// Decodes hexadecimal text (white space around it ignored) into bytes.
// False with ValueError set on odd length or a non-hex character.
bool decode_hex(std::string_view text, std::string& out);

// Raises OSError for a failed file operation: with an error number the
// interpreter picks the matching subclass (FileNotFoundError, ...) and sets
// errno and strerror; without one, a plain OSError with the text.
void raise_file_error(const FileError& err);

}  // namespace kivo::py
