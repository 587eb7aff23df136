// KIVO text straight from Python objects: the objects are walked once and
// reported to the text layer's emitter, without a value tree in between.
#pragma once

#include "py_ref.hpp"

namespace kivo::py {

// The KIVO text of `obj` as a new str, or null with the exception set: the
// same text and the same exceptions as converting `obj` with py_to_value_at
// and writing the value with serialize().
PyObject* stringify_to_py(PyObject* obj);

}  // namespace kivo::py
