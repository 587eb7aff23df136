// Bodies of the module's functions. Each takes the fastcall arguments and is
// registered through py::guarded, which keeps C++ exceptions inside.
#pragma once

#include "py_ref.hpp"

namespace kivo::py {

// Parsing and text functions.
PyObject* parse(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
// Each function uses the fastcall convention. args holds nargs positional values followed by one
// value per name in the kwnames tuple, and kwnames is null when no keywords are given. Each
// returns a new reference, or null with a Python exception set.
PyObject* parse_to_json(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* parse_tool_to_json(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* stringify_json(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* parse_tool(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* stringify(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* format(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* to_prompt_block(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* load(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* save(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* from_json(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

// Parsing with resolution of active documents.
PyObject* parse_active(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
// These share the fastcall signature and return convention of the parsing functions above.
PyObject* parse_active_to_json(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* load_active(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

// Binary and diff functions.
PyObject* compile(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
// Same fastcall signature and return convention as the declarations above, so every entry can be
// registered the same way.
PyObject* compile_hex(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* decompile(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* decompile_hex(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* is_kivob(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* is_kivob_hex(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* diff(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* diff_json(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

}  // namespace kivo::py
