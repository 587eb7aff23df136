// Decompiling polls an installed Interrupt every 4096 values: the same text
// when it never asks to stop, an error to discard when it does.
#include <gtest/gtest.h>

#include <string>

#include "kivo/kivob/image.hpp"
#include "kivo/support/interrupt.hpp"

#include "common/interrupt_counter.hpp"

using namespace kivo;
using kivo::test::Counter;

TEST(BinaryInterrupt, DecompilePollsEvery4096Values) {
  std::string text;
  for (int i = 0; i < 10000; ++i) text += "k" + std::to_string(i) + " " + std::to_string(i) + "\n";
  const std::string image = compile_unresolved_text(text, false);
  const auto plain = decompile(image);
  ASSERT_TRUE(plain);

  Counter never;
  Interrupt quiet(&Counter::check, &never);
  {
    InterruptScope scope(quiet);
    EXPECT_EQ(decompile(image), plain);
  }
  EXPECT_EQ(never.polls, 2);  // 10,001 values: the root and its entries

  Counter first{0, 1};
  Interrupt stop(&Counter::check, &first);
  InterruptScope scope(stop);
  const auto stopped = decompile(image);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().kind, ImageError::Kind::Interrupted);
  EXPECT_FALSE(stopped.error().offset);
  EXPECT_FALSE(stop.status());
}
