#include "core_call.hpp"

#include <atomic>

namespace kivo::py {
namespace {

// Between two runs of the signal handlers. Polls come more often (see
// kivo/interrupt.hpp); asking the interpreter each time would, with the lock
// released, wait up to a switch interval (5 ms) for it whenever another
// thread runs Python. 20 ms keeps Ctrl-C prompt (well under 100 ms) and that
// wait under a fifth of the time; with the lock held a check costs little,
// so it runs every 5 ms.
constexpr auto kReleasedInterval = std::chrono::milliseconds(20);
constexpr auto kHeldInterval = std::chrono::milliseconds(5);

// threading.main_thread().ident; 0 while unknown, when every thread of the
// main interpreter asks.
std::atomic<unsigned long> main_thread_ident{0};

bool on_main_thread() noexcept {
  if (PyInterpreterState_Get() != PyInterpreterState_Main()) return false;
  const unsigned long main = main_thread_ident.load(std::memory_order_relaxed);
  return main == 0 || main == PyThread_get_thread_ident();
}

}  // namespace

CoreCall::CoreCall(Lock lock) noexcept
    : interrupt_(&CoreCall::check, this),
      scope_(interrupt_),
      handles_signals_(on_main_thread()),
      next_check_(std::chrono::steady_clock::now()) {
  if (lock == Lock::Release) released_ = PyEval_SaveThread();
}

CoreCall::~CoreCall() {
  if (released_ != nullptr) PyEval_RestoreThread(released_);
}

bool CoreCall::finish() noexcept {
  if (released_ != nullptr) {
    PyEval_RestoreThread(released_);
    released_ = nullptr;
  }
  if (!interrupt_.stopped()) return true;
  // A handler that raised left its exception set; make sure one is.
  if (!PyErr_Occurred()) PyErr_SetNone(PyExc_KeyboardInterrupt);
  return false;
}

bool CoreCall::check(void* context) noexcept {
  auto* self = static_cast<CoreCall*>(context);
  if (!self->handles_signals_) return false;
  const auto now = std::chrono::steady_clock::now();
  if (now < self->next_check_) return false;
  if (self->released_ == nullptr) {
    self->next_check_ = now + kHeldInterval;
    return PyErr_CheckSignals() != 0;
  }
  self->next_check_ = now + kReleasedInterval;
  PyEval_RestoreThread(self->released_);
  const bool raised = PyErr_CheckSignals() != 0;
  self->released_ = PyEval_SaveThread();
  return raised;
}

int note_main_thread() {
  if (PyInterpreterState_Get() != PyInterpreterState_Main()) return 0;
  Ref threading(PyImport_ImportModule("threading"));
  if (!threading) return -1;
  Ref main(PyObject_CallMethod(threading.get(), "main_thread", nullptr));
  if (!main) return -1;
  Ref ident(PyObject_GetAttrString(main.get(), "ident"));
  if (!ident) return -1;
  const unsigned long value = PyLong_AsUnsignedLong(ident.get());
  if (value == static_cast<unsigned long>(-1) && PyErr_Occurred()) return -1;
  main_thread_ident.store(value, std::memory_order_relaxed);
  return 0;
}

}  // namespace kivo::py
