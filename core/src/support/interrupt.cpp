/*
 * Keeps one Interrupt pointer per thread; each InterruptScope installs its own and restores the
 * previous one on destruction, so scopes nest.
 */
#include "kivo/support/interrupt.hpp"

namespace kivo {
namespace {

thread_local Interrupt* installed = nullptr;

}  // namespace

InterruptScope::InterruptScope(Interrupt& interrupt) noexcept : previous_(installed) {
  installed = &interrupt;
}

InterruptScope::~InterruptScope() { installed = previous_; }

Interrupt* current_interrupt() noexcept { return installed; }

}  // namespace kivo
