// Bodies of the module's functions, registered in module.cpp through
// KIVO_ENTRY. Each converts its arguments, makes one call of the core's api
// layer and converts the result back.
#pragma once

#include "frame.hpp"

namespace kivo::py {

// Parsing and text functions.
PyObject* parse(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
// Like every declaration here, this has the FastcallBody shape, so KIVO_ENTRY can wrap it in
// guard. It returns a new reference, or null with an error set.
PyObject* parse_to_json(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* parse_tool_to_json(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* stringify_json(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* parse_tool(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* stringify(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* format(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* kivol_file_to_json(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* to_prompt_block(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
// The self parameter is the module object for every function here, which is how a body can reach
// per-module state.
PyObject* load(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* save(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* from_json(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

// Parsing with resolution of active documents.
PyObject* parse_active(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
// The active variants differ from the plain parse functions in that they resolve an active
// document before converting it.
PyObject* parse_active_to_json(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* load_active(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

// Checking a document.
PyObject* check(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* check_file(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

// Binary and diff functions.
PyObject* compile(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
// compile and compile_hex take text plus an optional `resolved` flag and run the core without the
// interpreter lock. A Ctrl-C during that work makes them fail.
PyObject* compile_hex(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* decompile(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* decompile_hex(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
// is_kivob takes bytes and always answers with a bool. is_kivob_hex raises ValueError when its
// text cannot be read as hexadecimal.
PyObject* is_kivob(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* is_kivob_hex(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
// diff converts two Python values to core values and gives the result as a Python value; diff_json
// compares two texts and gives JSON text.
PyObject* diff(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* diff_json(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

}  // namespace kivo::py
