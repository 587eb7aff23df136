// The one owner of a CPython reference, and the Python headers every file of
// the module includes first.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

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

}  // namespace kivo::py
