// Stopping long core work from outside: the embedding program (a language
// binding that must honour Ctrl-C, a server with a deadline) installs an
// Interrupt for the calling thread; the long loops of the core poll it at
// bounded intervals and, once it has asked to stop, wind down without
// finishing their work or writing any file.
//
// Poll points and their intervals, each well under a millisecond of work
// between two polls on current hardware:
//   - the text parser: every 4096 lines (of at most 2,000,000);
//   - resolution: before every key with markers and every included document;
//   - marker modules: every 1,048,576 units of fuel (of 10,000,000 per call);
//   - KIVOL parsing and projections: every 256 records;
//   - decompiling a binary image: every 4096 values.
// Without an installed Interrupt a poll is a load and a test of one
// thread-local pointer, done once per call where the loop is tight.
//
// An interrupted call returns early with a partial result that the caller
// must discard: the Interrupt's `stopped()` (or `status()`, as a typed
// error) says whether that happened.
#pragma once

#include <expected>

namespace kivo {

// The typed error of a call that stopped because its Interrupt asked it to.
struct Interrupted {};

class Interrupt {
 public:
  // Answers true when the work must stop. Runs on the working thread, from
  // inside the core; must not throw.
  using Check = bool (*)(void* context) noexcept;

  Interrupt(Check check, void* context) noexcept : check_(check), context_(context) {}
  Interrupt(const Interrupt&) = delete;
  Interrupt& operator=(const Interrupt&) = delete;

  // Asks the check, until it has once answered true; from then on every
  // poll answers true without asking again.
  bool poll() noexcept {
    if (!stopped_ && check_(context_)) stopped_ = true;
    return stopped_;
  }
  bool stopped() const noexcept { return stopped_; }
  std::expected<void, Interrupted> status() const noexcept {
    if (stopped_) return std::unexpected(Interrupted{});
    return {};
  }

 private:
  Check check_;
  void* context_;
  bool stopped_ = false;
};

// Makes `interrupt` the calling thread's for the scope's lifetime; the one
// installed before comes back at its end, so scopes nest.
class InterruptScope {
 public:
  explicit InterruptScope(Interrupt& interrupt) noexcept;
  ~InterruptScope();
  InterruptScope(const InterruptScope&) = delete;
  InterruptScope& operator=(const InterruptScope&) = delete;

 private:
  Interrupt* previous_;
};

// The calling thread's Interrupt, or null when none is installed.
Interrupt* current_interrupt() noexcept;

// Polls the calling thread's Interrupt; false when there is none.
inline bool interrupted() noexcept {
  Interrupt* i = current_interrupt();
  return i != nullptr && i->poll();
}

}  // namespace kivo
