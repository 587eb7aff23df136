// Long core work that Ctrl-C can stop: a CoreCall installs a core Interrupt
// whose check runs the interpreter's signal handlers (PyErr_CheckSignals), so
// a KeyboardInterrupt, or whatever a handler raises, stops the core at its
// next poll. With Lock::Release the interpreter lock is released for the
// core work, which then must not touch any Python object; the check takes
// the lock back briefly to run the handlers.
#pragma once

#include <chrono>
#include <optional>
#include <utility>

#include "kivo/support/interrupt.hpp"
#include "py_ref.hpp"

namespace kivo::py {

class CoreCall {
 public:
  enum class Lock { Keep, Release };

  explicit CoreCall(Lock lock) noexcept;
  ~CoreCall();
  CoreCall(const CoreCall&) = delete;
  CoreCall& operator=(const CoreCall&) = delete;

  // Takes the lock back when it was released. True when the core work ran
  // to its end; false, with the handler's exception set, when a signal
  // handler raised: the core's result is then partial and must be dropped.
  bool finish() noexcept;

 private:
  static bool check(void* self) noexcept;

  Interrupt interrupt_;
  InterruptScope scope_;
  PyThreadState* released_ = nullptr;
  // Only the main thread of the main interpreter runs signal handlers; other
  // threads never need to ask.
  bool handles_signals_;
  std::chrono::steady_clock::time_point next_check_;
};

// Runs core work that touches no Python object (its inputs are C++ data, or
// views of immutable objects the caller holds) without the interpreter lock.
// Its result, or nothing, with the handler's exception set, when a signal
// handler raised (Ctrl-C) and the result was dropped.
template <typename Work>
auto without_lock(Work&& work) -> std::optional<decltype(work())> {
  CoreCall call(CoreCall::Lock::Release);
  auto result = std::forward<Work>(work)();
  if (!call.finish()) return std::nullopt;
  return result;
}

// Notes which thread is the main one; called when the module is executed.
// -1 with an error set on failure.
int note_main_thread();

}  // namespace kivo::py
