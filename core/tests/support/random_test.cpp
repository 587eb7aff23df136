/*
 * Checks that next_random keeps its generator state per thread: after 1001 draws in another
 * thread, this thread's next draw is still one xorshift step (shifts 13, 7, 17) from its first.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <thread>

#include "kivo/support/random.hpp"

using namespace kivo;

TEST(Random, GeneratorStateIsPerThread) {
  auto step = [](std::uint64_t s) {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    return s;
  };
  std::uint64_t first = next_random();
  std::uint64_t other_first = 0;
  std::thread t([&] {
    other_first = next_random();
    for (int i = 0; i < 1000; ++i) next_random();
  });
  t.join();
  // Draws in the other thread did not advance this thread's state.
  EXPECT_EQ(next_random(), step(first));
  // The other thread's first draw also differs from this thread's second, so the two threads do
  // not share one sequence.
  EXPECT_NE(other_first, step(first));
  EXPECT_NE(first, 0u);
}
