#include "kivo/support/random.hpp"

#include <pthread.h>
#include <sys/random.h>
#include <unistd.h>

#include <atomic>
#include <chrono>

namespace kivo {

namespace {

// Bumped in a child process right after fork: every thread seeded before it
// then seeds again on its next draw, so a parent and its child do not repeat
// each other's values.
std::atomic<std::uint64_t> fork_generation{0};

void on_fork_child() noexcept { fork_generation.fetch_add(1, std::memory_order_relaxed); }

std::uint64_t mix64(std::uint64_t x) noexcept {
  x ^= x >> 30;
  x *= 0xBF58476D1CE4E5B9ULL;
  x ^= x >> 27;
  x *= 0x94D049BB133111EBULL;
  x ^= x >> 31;
  return x;
}

// A fresh seed: bits of the system's entropy source mixed with the clock and
// the process and thread, so two threads or processes started in the same
// nanosecond still differ, and a failing entropy source still leaves a seed.
std::uint64_t fresh_random_state() noexcept {
  static const bool registered = [] {
    (void)::pthread_atfork(nullptr, nullptr, &on_fork_child);
    return true;
  }();
  (void)registered;
  std::uint64_t entropy = 0;
  (void)::getrandom(&entropy, sizeof entropy, GRND_NONBLOCK);
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  thread_local char marker;  // its address differs per thread
  const std::uint64_t who =
      reinterpret_cast<std::uintptr_t>(&marker) ^ (static_cast<std::uint64_t>(::getpid()) << 32);
  const std::uint64_t s = mix64(entropy ^ mix64(static_cast<std::uint64_t>(ns) ^ mix64(who)));
  return s != 0 ? s : 0xCAFEDEADBEEF1234ULL;  // xorshift never leaves zero
}

}  // namespace

std::uint64_t next_random() noexcept {
  thread_local std::uint64_t state = 0;
  thread_local std::uint64_t seeded_in = ~std::uint64_t{0};
  const std::uint64_t generation = fork_generation.load(std::memory_order_relaxed);
  if (seeded_in != generation) [[unlikely]] {
    state = fresh_random_state();
    seeded_in = generation;
  }
  std::uint64_t s = state;
  s ^= s << 13;
  s ^= s >> 7;
  s ^= s << 17;
  state = s;
  return s;
}

}  // namespace kivo
