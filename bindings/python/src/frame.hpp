// The frame every entry point of the module stands in: the one guard that
// keeps C++ exceptions inside, the one way a function is registered, and the
// pause of the cyclic collector while a tree of new objects is built.
//
// Every function, method and slot body runs inside `guard`, so no C++
// exception reaches the interpreter: std::bad_alloc becomes MemoryError, any
// other exception RuntimeError, and the call fails as a Python call does.
#pragma once

#include "py_ref.hpp"

#include <exception>
#include <new>
#include <type_traits>

namespace kivo::py {

// Turns the C++ exception in flight into the matching Python exception.
// Call only from a catch block.
inline void set_error_from_exception() noexcept {
  try {
    throw;
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const std::exception& e) {
    PyErr_SetString(PyExc_RuntimeError, e.what());
  } catch (...) {
    PyErr_SetString(PyExc_RuntimeError, "unknown internal error");
  }
}

// Runs a function, method or slot body; an exception that escapes it is set
// as the Python error and the slot's failure value returned: null for an
// object, -1 for a number.
template <typename Body>
auto guard(Body&& body) noexcept -> decltype(body()) {
  try {
    return body();
  } catch (...) {
    set_error_from_exception();
    if constexpr (std::is_pointer_v<decltype(body())>) {
      return nullptr;
    } else {
      return -1;
    }
  }
}

// A fastcall body with keywords: `self` is the module for a module function,
// the object for a method.
using FastcallBody = PyObject* (*)(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                   PyObject* kwnames);

// The entry point the interpreter calls for a fastcall body.
template <FastcallBody Body>
PyObject* entry(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
  return guard([&] { return Body(self, args, nargs, kwnames); });
}

// The method-table entry of a fastcall body, registered with
// METH_FASTCALL | METH_KEYWORDS.
#define KIVO_ENTRY(body) \
  reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(&::kivo::py::entry<body>))

// Pauses the cyclic collector while a tree of new objects is built (a parsed
// document, a list of records). The tree holds no cycles, yet every few
// thousand new containers would start a collection that walks all the young
// ones; on large documents that is a fifth of the time. Paused, no
// collection (and so no finalizer or other Python code) runs meanwhile.
// Free-threaded builds keep the collector running: there another thread
// could switch it meanwhile, and the restore would undo that.
class CollectorPause {
 public:
#ifndef Py_GIL_DISABLED
  CollectorPause() noexcept : was_enabled_(PyGC_Disable() != 0) {}
  ~CollectorPause() {
    if (was_enabled_) PyGC_Enable();
  }
  CollectorPause(const CollectorPause&) = delete;
  CollectorPause& operator=(const CollectorPause&) = delete;

 private:
  bool was_enabled_;
#endif
};

}  // namespace kivo::py
