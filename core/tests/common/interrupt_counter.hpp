// An Interrupt check for the tests: counts the polls that reach it and asks to
// stop at a chosen one.
#pragma once

namespace kivo::test {

// Counts the polls that reach the check; asks to stop at poll number
// `stop_at` (counting from 1), never when it is 0.
struct Counter {
  int polls = 0;
  int stop_at = 0;
  static bool check(void* self) noexcept {
    auto* c = static_cast<Counter*>(self);
    return ++c->polls == c->stop_at;
  }
};

}  // namespace kivo::test
