// Small RAII helpers around CPython references, and the guard that keeps C++
// exceptions from crossing into the interpreter.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <exception>
#include <new>

namespace kivo::py {

// Owns one strong reference (or none).
class Ref {
 public:
  Ref() noexcept = default;
  // Takes over a new reference; nullptr is allowed.
  explicit Ref(PyObject* owned) noexcept : obj_(owned) {}
  // Adds a reference to a borrowed object.
  static Ref borrow(PyObject* borrowed) noexcept { return Ref(Py_XNewRef(borrowed)); }

  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  Ref(Ref&& other) noexcept : obj_(other.release()) {}
  Ref& operator=(Ref&& other) noexcept {
    reset(other.release());
    return *this;
  }
  ~Ref() { Py_XDECREF(obj_); }

  PyObject* get() const noexcept { return obj_; }
  explicit operator bool() const noexcept { return obj_ != nullptr; }
  // Hands the reference to the caller.
  PyObject* release() noexcept {
    PyObject* o = obj_;
    obj_ = nullptr;
    return o;
  }
  void reset(PyObject* owned = nullptr) noexcept {
    PyObject* old = obj_;
    obj_ = owned;
    Py_XDECREF(old);
  }

 private:
  PyObject* obj_ = nullptr;
};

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

using FastcallBody = PyObject* (*)(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

// The entry point the interpreter calls: runs the body and turns any C++
// exception into a Python one, so no fault ends the process.
template <FastcallBody Body>
PyObject* guarded(PyObject* /*module*/, PyObject* const* args, Py_ssize_t nargs,
                  PyObject* kwnames) noexcept {
  try {
    return Body(args, nargs, kwnames);
  } catch (...) {
    set_error_from_exception();
    return nullptr;
  }
}

}  // namespace kivo::py
